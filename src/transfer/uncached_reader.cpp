#include "transfer/uncached_reader.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

namespace tarnel::transfer {

namespace {

// Reads in flight through O_DIRECT; one more buffer is held by the caller.
constexpr std::size_t kDirectDepth = 3;

std::expected<std::pair<UniqueFd, std::uint64_t>, int> open_regular(const std::filesystem::path& path,
                                                                    int extra_flags) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | extra_flags));
    if (!fd) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
    // Pages written by this process are clean after the flush, so this drops them all and a
    // buffered read has to go to the device.
    (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
    return std::pair{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

UncachedReader::UncachedReader(UniqueFd fd, bool direct, std::filesystem::path path, std::uint64_t size)
    : fd_(std::move(fd)), direct_(direct), path_(std::move(path)), size_(size) {
    const std::size_t count = direct_ ? kDirectDepth + 1 : 1;
    buffers_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) buffers_.emplace_back(kChunkSize);
}

UncachedReader::~UncachedReader() { drop_pending(); }

std::expected<UncachedReader, int> UncachedReader::open(const std::filesystem::path& path, bool allow_direct) {
    if (allow_direct) {
        auto direct = open_regular(path, O_DIRECT);
        if (direct) return UncachedReader(std::move(direct->first), true, path, direct->second);
        if (direct.error() != EINVAL) return std::unexpected(direct.error());
    }
    auto buffered = open_regular(path, 0);
    if (!buffered) return std::unexpected(buffered.error());
    return UncachedReader(std::move(buffered->first), false, path, buffered->second);
}

void UncachedReader::drop_pending() {
    for (auto& p : pending_) p.bytes.wait();   // the reads write into our buffers
    pending_.clear();
}

bool UncachedReader::fall_back_to_buffered() {
    auto buffered = open_regular(path_, 0);
    if (!buffered) return false;
    fd_ = std::move(buffered->first);
    direct_ = false;
    return true;
}

void UncachedReader::issue_reads() {
    const std::size_t depth = direct_ ? kDirectDepth : 1;
    while (pending_.size() < depth && next_offset_ < size_) {
        const std::size_t slot = next_slot_;
        next_slot_ = (next_slot_ + 1) % buffers_.size();
        const std::uint64_t offset = next_offset_;
        next_offset_ += kChunkSize;
        auto read = [fd = fd_.get(), into = buffers_[slot].span(), offset] { return pread_some(fd, into, offset); };
        std::future<std::expected<std::size_t, int>> bytes;
        if (direct_) {
            try {
                bytes = std::async(std::launch::async, read);
            } catch (const std::system_error&) {
                // No thread to spare: read it here; only the overlap is lost.
                bytes = std::async(std::launch::deferred, read);
            }
        } else {
            bytes = std::async(std::launch::deferred, read);
        }
        pending_.push_back({slot, offset, std::move(bytes)});
    }
}

std::expected<std::span<const std::byte>, int> UncachedReader::next() {
    issue_reads();
    if (pending_.empty()) return std::span<const std::byte>{};
    Pending head = std::move(pending_.front());
    pending_.pop_front();
    auto n = head.bytes.get();
    if (!n && n.error() == EINVAL && direct_) {
        // Some file systems accept O_DIRECT at open and refuse it at the first read.
        drop_pending();
        if (!fall_back_to_buffered()) return std::unexpected(EINVAL);
        next_offset_ = head.offset;
        next_slot_ = 0;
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
    return std::span<const std::byte>(buffers_[head.slot].span().first(*n));
}

}  // namespace tarnel::transfer
