#pragma once
// The log file with its exact set-aside rule: before a line that would take a non-empty file
// past the limit, the file is renamed to a dated name and a new one is started; the oldest
// dated files go so that at most `kept_set_aside` remain. The folder is opened once and every
// later step is made in it, never through its path again: a link that someone puts at that path
// afterwards does not send the user's log into a folder of his.
#include <cstdio>
#include <string_view>

#include "util/log.hpp"

namespace tarnel::log {

class RotatingFile {
public:
    [[nodiscard]] static Result<RotatingFile> open(FileSettings settings);
    RotatingFile(RotatingFile&&) noexcept;
    RotatingFile& operator=(RotatingFile&&) noexcept;
    RotatingFile(const RotatingFile&) = delete;
    ~RotatingFile();

    void write_line(std::string_view line);
    void flush();

private:
    explicit RotatingFile(FileSettings settings) : settings_(std::move(settings)) {}
    [[nodiscard]] Result<> open_current();
    void set_aside();

    FileSettings settings_;
    int folder_ = -1;
    std::FILE* file_ = nullptr;
    std::uint64_t size_ = 0;
    // The file ends inside a line: the next line is preceded by a line break.
    bool cut_line_ = false;
};

}  // namespace tarnel::log
