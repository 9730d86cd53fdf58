#include "fileio/uncached_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tarnel::fileio {

namespace {

// Reads in flight through O_DIRECT; one more buffer is held by the caller.
constexpr std::size_t kDirectDepth = 3;
// The cache is asked about this much of the file at a time, so a large file needs no mapping
// of its whole size.
constexpr std::uint64_t kResidencyWindow = 256ull * 1024 * 1024;

std::expected<std::pair<platform::UniqueFd, std::uint64_t>, int> open_regular(const NamedFile& file,
                                                                    int extra_flags, std::uint64_t from) {
    platform::UniqueFd fd(
        ::openat(file.folder, file.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | extra_flags));
    if (!fd) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
    if ((file.device != 0 || file.inode != 0) && (st.st_dev != file.device || st.st_ino != file.inode))
        return std::unexpected(ESTALE);
    // Pages written by this process are clean after the flush, so this drops them all unless
    // someone else holds them.
    (void)::posix_fadvise(fd.get(), static_cast<off_t>(from), 0, POSIX_FADV_DONTNEED);
    return std::pair{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

// The kernel's count of a file's cached pages (Linux 6.5 and later), without mapping the file:
// a mapping costs this process's other threads a TLB flush when it goes. Nothing when the
// question cannot be asked this way.
std::optional<std::uint64_t> cached_pages(int fd, std::uint64_t from, std::uint64_t length) {
#if defined(__x86_64__) || defined(__aarch64__)
    constexpr long kCachestat = 451;   // the same number on every architecture that has it
    struct Range {
        std::uint64_t offset, length;   // a length of 0 is to the end of the file
    } range{from, length};
    struct Counts {
        std::uint64_t cache, dirty, writeback, evicted, recently_evicted;
    } counts{};
    if (::syscall(kCachestat, fd, &range, &counts, 0) == 0) return counts.cache;
#else
    (void)fd;
    (void)from;
    (void)length;
#endif
    return std::nullopt;
}

}  // namespace

bool no_page_cached(int fd, std::uint64_t end, std::uint64_t from) {
    if (end <= from) return true;
    if (const auto cached = cached_pages(fd, from, end - from)) return *cached == 0;
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (page_size <= 0) return false;
    const auto page = static_cast<std::uint64_t>(page_size);
    std::vector<unsigned char> resident((std::min(kResidencyWindow, end - from) + 2 * page - 1) / page);
    for (std::uint64_t offset = from / page * page; offset < end; offset += kResidencyWindow) {
        const auto length = static_cast<std::size_t>(std::min(kResidencyWindow, end - offset));
        // Mapping reads nothing; mincore only looks. A kernel that will not show this process
        // the file's cache reports every page resident, which leads to O_DIRECT: the safe side.
        void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset));
        if (map == MAP_FAILED) return false;
        const int asked = ::mincore(map, length, resident.data());
        ::munmap(map, length);
        if (asked != 0) return false;
        const auto pages = static_cast<std::ptrdiff_t>((length + page - 1) / page);
        if (std::any_of(resident.begin(), resident.begin() + pages, [](unsigned char v) { return (v & 1) != 0; }))
            return false;
    }
    return true;
}

UncachedReader::UncachedReader(platform::UniqueFd fd, ReadPath path, NamedFile file, std::uint64_t size,
                               std::span<std::byte> buffer, std::uint64_t from)
    : fd_(std::move(fd)), path_(path), file_(std::move(file)), size_(size), next_offset_(from), buffer_(buffer) {
    // What fits one chunk is read in one request: more buffers and threads would only cost.
    if (path_ != ReadPath::Direct || size_ <= from + kChunkSize) return;
    extra_buffers_.reserve(kDirectDepth);
    for (std::size_t i = 0; i < kDirectDepth; ++i) extra_buffers_.emplace_back(kChunkSize);
}

UncachedReader::~UncachedReader() { drop_pending(); }

std::expected<UncachedReader, int> UncachedReader::open(const std::filesystem::path& path,
                                                        std::span<std::byte> buffer, ReadMode mode,
                                                        std::uint64_t from) {
    return open(NamedFile{AT_FDCWD, path.string()}, buffer, mode, from);
}

std::expected<UncachedReader, int> UncachedReader::open(const NamedFile& path, std::span<std::byte> buffer,
                                                        ReadMode mode, std::uint64_t from) {
    if (mode == ReadMode::Auto) {
        // Always a new open of the name, never the descriptor that wrote the file: some drivers
        // (fusefat) answer a read through that one with other bytes than the device holds.
        auto found = open_regular(path, 0, from);
        if (!found) return std::unexpected(found.error());
        platform::UniqueFd opened = std::move(found->first);
        const std::uint64_t size = found->second;
        const int fd = opened.get();
        bool uncached = no_page_cached(fd, size, from);
        if (!uncached) {
            // A page can be held for a moment by someone else's read that is just ending.
            (void)::posix_fadvise(fd, static_cast<off_t>(from), 0, POSIX_FADV_DONTNEED);
            uncached = no_page_cached(fd, size, from);
        }
        if (uncached) {
            // Every page read from here on was filled from the device. What one read takes is
            // asked of the device whole and at once rather than in read-ahead steps (what the
            // kernel's first step covers needs no asking); more is read ahead in larger steps.
            const std::uint64_t left = size > from ? size - from : 0;
            if (left > buffer.size()) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
            else if (left > kFirstReadAhead)
                (void)::posix_fadvise(fd, static_cast<off_t>(from), static_cast<off_t>(left), POSIX_FADV_WILLNEED);
            return UncachedReader(std::move(opened), ReadPath::Uncached, path, size, buffer, from);
        }
    }
    if (mode != ReadMode::BufferedOnly) {
        auto direct = open_regular(path, O_DIRECT, from);
        if (direct)
            return UncachedReader(std::move(direct->first), ReadPath::Direct, path, direct->second, buffer, from);
        if (direct.error() != EINVAL) return std::unexpected(direct.error());
    }
    auto buffered = open_regular(path, 0, from);
    if (!buffered) return std::unexpected(buffered.error());
    return UncachedReader(std::move(buffered->first), ReadPath::Buffered, path, buffered->second, buffer, from);
}

std::span<std::byte> UncachedReader::slot(std::size_t index) const {
    return index == 0 ? buffer_ : extra_buffers_[index - 1].span();
}

void UncachedReader::drop_pending() {
    for (auto& p : pending_) p.bytes.wait();   // the reads write into our buffers
    pending_.clear();
}

bool UncachedReader::fall_back_to_buffered() {
    auto buffered = open_regular(file_, 0, next_offset_);
    if (!buffered) return false;
    fd_ = std::move(buffered->first);
    path_ = ReadPath::Buffered;
    return true;
}

void UncachedReader::issue_reads() {
    const std::size_t depth = extra_buffers_.empty() ? 1 : kDirectDepth;
    while (pending_.size() < depth && next_offset_ < size_) {
        const std::size_t index = next_slot_;
        next_slot_ = (next_slot_ + 1) % (kDirectDepth + 1);
        const std::uint64_t offset = next_offset_;
        next_offset_ += kChunkSize;
        auto read = [fd = fd(), into = slot(index), offset] { return pread_some(fd, into, offset); };
        std::future<std::expected<std::size_t, int>> bytes;
        try {
            bytes = std::async(extra_buffers_.empty() ? std::launch::deferred : std::launch::async, read);
        } catch (const std::system_error&) {
            // No thread to spare: read it here; only the overlap is lost.
            bytes = std::async(std::launch::deferred, read);
        }
        pending_.push_back({index, offset, std::move(bytes)});
    }
}

std::expected<std::span<const std::byte>, int> UncachedReader::next() {
    if (path_ != ReadPath::Direct) {
        // To the end of the file as it is now: bytes added since the open make the hash differ.
        auto n = pread_some(fd(), buffer_, next_offset_);
        if (!n) return std::unexpected(n.error());
        next_offset_ += *n;
        return std::span<const std::byte>(buffer_.first(*n));
    }
    issue_reads();
    if (pending_.empty()) return std::span<const std::byte>{};
    Pending head = std::move(pending_.front());
    pending_.pop_front();
    auto n = head.bytes.get();
    if (!n && n.error() == EINVAL) {
        // Some file systems accept O_DIRECT at open and refuse it at the first read.
        drop_pending();
        next_offset_ = head.offset;
        if (!fall_back_to_buffered()) return std::unexpected(EINVAL);
        return next();
    }
    if (!n) {
        drop_pending();
        return std::unexpected(n.error());
    }
    if (*n < kChunkSize && head.offset + *n < size_) {
        // A short read before the end: the reads issued after it assumed full chunks.
        drop_pending();
        next_offset_ = head.offset + *n;
        if (*n == 0) size_ = head.offset;
    }
    return std::span<const std::byte>(slot(head.slot).first(*n));
}

}  // namespace tarnel::fileio
