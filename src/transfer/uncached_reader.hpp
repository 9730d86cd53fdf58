#pragma once
// Reads back a file that was just flushed from the storage device itself. A verification read
// served from the page cache would only prove that memory equals memory: the file's cached pages
// are dropped, and O_DIRECT is used wherever the file system allows it, with a few reads in flight
// so that the device streams as it would for a buffered read with read-ahead.
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <future>
#include <span>
#include <vector>

#include "transfer/file_io.hpp"
#include "transfer/unique_fd.hpp"

namespace tarnel::transfer {

class UncachedReader {
public:
    // Error number of the failed open. A path that is a symbolic link or not a regular file is
    // refused (ELOOP, EINVAL).
    [[nodiscard]] static std::expected<UncachedReader, int> open(const std::filesystem::path& path,
                                                                 bool allow_direct = true);
    UncachedReader(UncachedReader&&) = default;
    UncachedReader(const UncachedReader&) = delete;
    UncachedReader& operator=(const UncachedReader&) = delete;
    ~UncachedReader();

    // The next bytes of the file, in order, up to 4 MiB (empty at the end), valid until the next
    // call; or the error number.
    [[nodiscard]] std::expected<std::span<const std::byte>, int> next();

    // Whether the bytes so far came through O_DIRECT.
    [[nodiscard]] bool direct() const { return direct_; }

private:
    struct Pending {
        std::size_t slot;
        std::uint64_t offset;
        std::future<std::expected<std::size_t, int>> bytes;
    };

    UncachedReader(UniqueFd fd, bool direct, std::filesystem::path path, std::uint64_t size);
    void issue_reads();
    void drop_pending();
    [[nodiscard]] bool fall_back_to_buffered();

    UniqueFd fd_;
    bool direct_;
    std::filesystem::path path_;
    std::uint64_t size_;
    std::uint64_t next_offset_ = 0;   // where the next read to be issued starts
    std::vector<AlignedBuffer> buffers_;
    std::size_t next_slot_ = 0;
    std::deque<Pending> pending_;
};

}  // namespace tarnel::transfer
