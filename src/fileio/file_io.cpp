/*
 * Thin wrappers over the POSIX calls hand most failures back as errno values in std::expected.
 * Reads, writes and truncate_and_seek share the descriptor's own offset, while pread_some and the
 * write-back calls take explicit positions and leave it alone. The write-back calls only move
 * pages early; flush_to_device must still follow, because sync_file_range flushes neither metadata
 * nor the drive's cache.
 */
#include "fileio/file_io.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnel::fileio {

AlignedBuffer::AlignedBuffer(std::size_t size) : size_(size) {
    // aligned_alloc wants a multiple of the alignment, so 5000 bytes become 8192, while span()
    // still shows 5000.
    void* memory = std::aligned_alloc(kDirectAlignment, (size + kDirectAlignment - 1) / kDirectAlignment * kDirectAlignment);
    if (!memory) {
        std::fputs("Quorvel: out of memory for the copy buffer\n", stderr);
        std::abort();
    }
    data_.reset(static_cast<std::byte*>(memory));
}

// Memory from aligned_alloc must go back through free, not delete.
void AlignedBuffer::Free::operator()(std::byte* p) const { std::free(p); }

std::expected<std::size_t, int> read_some(int fd, std::span<std::byte> into) {
    while (true) {
        const ssize_t n = ::read(fd, into.data(), into.size());
        // A short count is returned as it is, and an empty span also gives 0, just like the end of
        // the file.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(errno);
    }
}

std::expected<std::size_t, int> pread_some(int fd, std::span<std::byte> into, std::uint64_t offset) {
    while (true) {
        const ssize_t n = ::pread(fd, into.data(), into.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(errno);
    }
}

std::expected<void, int> write_all(int fd, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        // Going round again here could loop for ever.
        if (n == 0) return std::unexpected(0);
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, int> flush_to_device(int fd) {
    while (::fsync(fd) != 0)
        if (errno != EINTR) return std::unexpected(errno);
    return {};
}

void start_write_back(int fd, std::uint64_t at, std::uint64_t length) {
    (void)::sync_file_range(fd, static_cast<off_t>(at), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

std::expected<void, int> wait_for_write_back(int fd, std::uint64_t at, std::uint64_t length) {
    // Waits for pages already in flight, submits those dirtied since, then waits for these too.
    constexpr unsigned kFlags = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    while (::sync_file_range(fd, static_cast<off_t>(at), static_cast<off_t>(length), kFlags) != 0) {
        // A file system without the call leaves it all to the final flush.
        if (errno == ESPIPE || errno == ENOSYS) return {};
        if (errno != EINTR) return std::unexpected(errno);
    }
    return {};
}

std::expected<void, int> truncate_and_seek(int fd, std::uint64_t offset) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    if (static_cast<std::uint64_t>(st.st_size) != offset)
        while (::ftruncate(fd, static_cast<off_t>(offset)) != 0)
            if (errno != EINTR) return std::unexpected(errno);
    // ftruncate leaves the offset where it was, so the seek is needed after a cut as well.
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(errno);
    return {};
}

}  // namespace tarnel::fileio
