#pragma once
// The raw reads and writes of a copy, free of the traps of the system calls: interrupted calls
// are repeated and a partial write goes on with the rest.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

namespace tarnel::fileio {

inline constexpr std::size_t kChunkSize = 4 * 1024 * 1024;
// What a batch lends its copies: the ring of chunks that a copy keeps in flight, and one more
// for reading back, during the copy, what has already reached the device.
inline constexpr std::size_t kCopyRingSize = 4 * kChunkSize;
inline constexpr std::size_t kCopyBufferSize = kCopyRingSize + kChunkSize;
// Enough for O_DIRECT on every device with a logical block of up to 4 KiB.
inline constexpr std::size_t kDirectAlignment = 4096;
// The kernel's default read-ahead window: what a first read of a file brings in anyway.
inline constexpr std::uint64_t kFirstReadAhead = 128 * 1024;

// One page-aligned buffer, so the same memory serves buffered and O_DIRECT reads.
class AlignedBuffer {
public:
    explicit AlignedBuffer(std::size_t size);
    AlignedBuffer(AlignedBuffer&&) noexcept = default;
    AlignedBuffer& operator=(AlignedBuffer&&) noexcept = default;
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    [[nodiscard]] std::span<std::byte> span() const { return {data_.get(), size_}; }

private:
    struct Free { void operator()(std::byte* p) const; };
    std::unique_ptr<std::byte, Free> data_;
    std::size_t size_;
};

// Bytes read (0 at the end of the file), or the error number.
[[nodiscard]] std::expected<std::size_t, int> read_some(int fd, std::span<std::byte> into);
[[nodiscard]] std::expected<std::size_t, int> pread_some(int fd, std::span<std::byte> into, std::uint64_t offset);
// Every byte written, or the error number; 0 stands for a write that wrote nothing.
[[nodiscard]] std::expected<void, int> write_all(int fd, std::span<const std::byte> bytes);
[[nodiscard]] std::expected<void, int> flush_to_device(int fd);
// Write-behind for a file written from start to end: the write-back of a range starts at once,
// and waiting for an earlier range keeps the dirty pages few and the final flush short. The wait
// consumes a write-back error that the final flush would otherwise report, so its error must
// fail the write.
void start_write_back(int fd, std::uint64_t at, std::uint64_t length);
[[nodiscard]] std::expected<void, int> wait_for_write_back(int fd, std::uint64_t at, std::uint64_t length);
// Cuts the file to `offset` and puts the write position there. A file of that length already is
// left uncut: some drivers (FAT through FUSE) refuse a cut to the file's own length.
[[nodiscard]] std::expected<void, int> truncate_and_seek(int fd, std::uint64_t offset);

}  // namespace tarnel::fileio
