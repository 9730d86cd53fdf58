#pragma once
// Reads back a file that was just flushed from the storage device itself. A verification read
// served from the page cache would only prove that memory equals memory. The file's cached pages
// are dropped and the kernel is asked whether any is left: when none is, a plain sequential read
// with the kernel's read-ahead has to come from the device, and it is the fastest one there is.
// Pages that stay (someone holds the file mapped, or the pages could not be dropped) send the read
// through O_DIRECT, with a few reads in flight; a file system that refuses O_DIRECT is read
// through the cache after the drop, the best that it allows.
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <future>
#include <span>
#include <string>

#include <fcntl.h>
#include <sys/types.h>
#include <vector>

#include "fileio/file_io.hpp"
#include "platform/unique_fd.hpp"

namespace tarnel::fileio {

// Which ways of reading a reader may take. Only tests ask for anything but Auto.
enum class ReadMode {
    Auto,          // the checked buffered read when no page is left, else O_DIRECT, else buffered
    DirectFirst,   // O_DIRECT without looking at the cache, else buffered
    BufferedOnly,  // buffered after the drop, without looking at the cache
};

// How the bytes are being read.
enum class ReadPath {
    Uncached,   // buffered, after the kernel reported no page of the file in its cache
    Direct,     // O_DIRECT
    Buffered,   // buffered, after the drop, without that report
};

// Whether no page of the open file's bytes from `from` to `end` is in the page cache. Anything
// that stops the question from being asked counts as "some page is".
[[nodiscard]] bool no_page_cached(int fd, std::uint64_t end, std::uint64_t from = 0);

// A file named in a folder held open (AT_FDCWD for a path), and, when `device` or `inode` is not
// 0, the file it must be: another file found under the name (somebody's put there after the copy
// was written) is refused with ESTALE rather than read in its place.
struct NamedFile {
    int folder = AT_FDCWD;
    std::string name;
    dev_t device = 0;
    ino_t inode = 0;
};

class UncachedReader {
public:
    // `buffer` (4 MiB, from AlignedBuffer) holds what next() returns and must outlive the reader.
    // Error number of the failed open. A path that is a symbolic link or not a regular file is
    // refused (ELOOP, EINVAL). Reading starts at `from` (a multiple of kChunkSize), and only the
    // pages from there on are dropped and looked for: what lies before was read back already.
    [[nodiscard]] static std::expected<UncachedReader, int> open(const std::filesystem::path& path,
                                                                 std::span<std::byte> buffer,
                                                                 ReadMode mode = ReadMode::Auto,
                                                                 std::uint64_t from = 0);
    [[nodiscard]] static std::expected<UncachedReader, int> open(const NamedFile& file, std::span<std::byte> buffer,
                                                                 ReadMode mode = ReadMode::Auto,
                                                                 std::uint64_t from = 0);
    UncachedReader(UncachedReader&&) = default;
    UncachedReader(const UncachedReader&) = delete;
    UncachedReader& operator=(const UncachedReader&) = delete;
    ~UncachedReader();

    // The next bytes of the file, in order, up to 4 MiB (empty at the end), valid until the next
    // call; or the error number.
    [[nodiscard]] std::expected<std::span<const std::byte>, int> next();

    [[nodiscard]] ReadPath path() const { return path_; }
    [[nodiscard]] bool direct() const { return path_ == ReadPath::Direct; }

private:
    struct Pending {
        std::size_t slot;
        std::uint64_t offset;
        std::future<std::expected<std::size_t, int>> bytes;
    };

    UncachedReader(platform::UniqueFd fd, ReadPath path, NamedFile file, std::uint64_t size,
                   std::span<std::byte> buffer, std::uint64_t from);
    [[nodiscard]] int fd() const { return fd_.get(); }
    [[nodiscard]] std::span<std::byte> slot(std::size_t index) const;
    void issue_reads();
    void drop_pending();
    [[nodiscard]] bool fall_back_to_buffered();

    platform::UniqueFd fd_;
    ReadPath path_;
    NamedFile file_;
    std::uint64_t size_;
    std::uint64_t next_offset_ = 0;   // where the next read to be issued starts
    std::span<std::byte> buffer_;
    std::vector<AlignedBuffer> extra_buffers_;   // the other reads in flight through O_DIRECT
    std::size_t next_slot_ = 0;
    std::deque<Pending> pending_;
};

}  // namespace tarnel::fileio
