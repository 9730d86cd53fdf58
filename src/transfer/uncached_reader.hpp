#pragma once
// Reads back a file that was just flushed from the storage device itself. A verification read
// served from the page cache would only prove that memory equals memory: the file's cached pages
// are dropped, and O_DIRECT is used wherever the file system allows it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include "transfer/unique_fd.hpp"

namespace tarnel::transfer {

class UncachedReader {
public:
    // Error number of the failed open. A path that is a symbolic link or not a regular file is
    // refused (ELOOP, EINVAL).
    [[nodiscard]] static std::expected<UncachedReader, int> open(const std::filesystem::path& path,
                                                                 bool allow_direct = true);

    // Bytes read (0 at the end), or the error number. `into` must come from an AlignedBuffer
    // and be a multiple of kDirectAlignment long.
    [[nodiscard]] std::expected<std::size_t, int> read(std::span<std::byte> into);

    // Whether the bytes so far came through O_DIRECT.
    [[nodiscard]] bool direct() const { return direct_; }

private:
    UncachedReader(UniqueFd fd, bool direct, std::filesystem::path path)
        : fd_(std::move(fd)), direct_(direct), path_(std::move(path)) {}
    [[nodiscard]] bool fall_back_to_buffered();

    UniqueFd fd_;
    bool direct_;
    std::filesystem::path path_;
    std::uint64_t offset_ = 0;
};

}  // namespace tarnel::transfer
