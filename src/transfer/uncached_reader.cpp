#include "transfer/uncached_reader.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

#include "transfer/file_io.hpp"

namespace tarnel::transfer {

namespace {

std::expected<UniqueFd, int> open_regular(const std::filesystem::path& path, int extra_flags) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | extra_flags));
    if (!fd) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
    // Pages written by this process are clean after the flush, so this drops them all and a
    // buffered read has to go to the device.
    (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
    return fd;
}

}  // namespace

std::expected<UncachedReader, int> UncachedReader::open(const std::filesystem::path& path, bool allow_direct) {
    if (allow_direct) {
        auto direct = open_regular(path, O_DIRECT);
        if (direct) return UncachedReader(std::move(*direct), true, path);
        if (direct.error() != EINVAL) return std::unexpected(direct.error());
    }
    auto buffered = open_regular(path, 0);
    if (!buffered) return std::unexpected(buffered.error());
    return UncachedReader(std::move(*buffered), false, path);
}

bool UncachedReader::fall_back_to_buffered() {
    auto buffered = open_regular(path_, 0);
    if (!buffered) return false;
    fd_ = std::move(*buffered);
    direct_ = false;
    return true;
}

std::expected<std::size_t, int> UncachedReader::read(std::span<std::byte> into) {
    auto n = pread_some(fd_.get(), into, offset_);
    // Some file systems accept O_DIRECT at open and refuse it at the first read.
    if (!n && n.error() == EINVAL && direct_ && fall_back_to_buffered()) n = pread_some(fd_.get(), into, offset_);
    if (!n) return n;
    offset_ += *n;
    return n;
}

}  // namespace tarnel::transfer
