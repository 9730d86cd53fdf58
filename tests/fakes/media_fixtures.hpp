#pragma once
// Real files for the media tests: files with a chosen size and modification time, stand-in
// tools first in PATH, and environment overrides. Temporary folders: TempDir.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

#include "fakes/quorvel_process.hpp"

namespace tarnel::testing {

// Creates the file and its folders; `mtime_sec` sets the modification time when given.
void write_file(const std::filesystem::path& file, std::size_t size = 16,
                std::optional<std::int64_t> mtime_sec = std::nullopt);
void set_mtime(const std::filesystem::path& file, std::int64_t sec, long nsec = 0);

// Sets a variable for the life of the object and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv();

private:
    std::string name_;
    std::optional<std::string> old_;
};

// An executable shell script `name` in `folder`.
void write_tool(const std::filesystem::path& folder, const std::string& name, const std::string& script);
// PATH with `folder` first.
[[nodiscard]] std::string path_with_first(const std::filesystem::path& folder);
[[nodiscard]] std::string read_text(const std::filesystem::path& file);
// A small real JPEG made by ffmpeg, under whatever name; false when ffmpeg failed.
[[nodiscard]] bool make_photo(const std::filesystem::path& file);
// Whether the process still runs: gone, or ended and only waiting to be collected, is not.
[[nodiscard]] bool process_running(pid_t pid);

}  // namespace tarnel::testing
