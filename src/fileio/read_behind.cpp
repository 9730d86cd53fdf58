/*
 * Hashes a file on a second thread, chunk by chunk, as far as the writer reports it to be on the
 * device. on_device() moves the mark under the mutex and wakes run(), which calls read_chunk() for
 * each full buffer below it. finish() stops and joins the thread, then hands over the hasher with
 * the offset it has reached. A failed open or an empty buffer starts no thread, so finish()
 * returns offset 0.
 */
#include "fileio/read_behind.hpp"

#include <cerrno>
#include <expected>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include "fileio/file_io.hpp"
#include "fileio/uncached_reader.hpp"

namespace tarnel::fileio {

namespace {

// The copy's own file under its name, or nothing.
platform::UniqueFd open_part(const NamedFile& part, int extra_flags) {
    // A symbolic link under the name fails the open. Device and inode both 0 turn off the identity
    // check below.
    platform::UniqueFd fd(::openat(part.folder, part.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | extra_flags));
    struct stat st {};
    if (fd && (part.device != 0 || part.inode != 0) &&
        (::fstat(fd.get(), &st) != 0 || st.st_dev != part.device || st.st_ino != part.inode))
        fd.reset();
    return fd;
}

}  // namespace

ReadBehind::ReadBehind(NamedFile part, HashAlgorithm algorithm, std::span<std::byte> buffer,
                       std::function<void(std::uint64_t, std::uint64_t)> before_read)
    : fd_(open_part(part, 0)), part_(std::move(part)), buffer_(buffer),
      before_read_(std::move(before_read)), hashed_{FileHasher(algorithm), 0} {
    if (!fd_ || buffer_.empty()) return;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // No thread to spare: the read-back after the flush reads it all.
    }
}

// The thread uses the members, and destroying a std::thread still joinable would terminate the
// program.
ReadBehind::~ReadBehind() { stop(); }

void ReadBehind::on_device(std::uint64_t end) {
    {
        std::lock_guard lock(mutex_);
        on_device_ = end;
    }
    changed_.notify_one();
}

void ReadBehind::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_one();
    // False when no thread started or an earlier stop() joined it, so the destructor may follow
    // finish().
    if (thread_.joinable()) thread_.join();
}

ReadBehind::Hashed ReadBehind::finish() {
    stop();
    // After the join no other thread touches the hash, so it needs no lock.
    return std::move(hashed_);
}

void ReadBehind::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        // With a buffer of 8 bytes and 16 hashed, this waits for a mark of 24; a shorter tail is
        // never read here.
        changed_.wait(lock, [&] { return stopping_ || hashed_.offset + buffer_.size() <= on_device_; });
        if (stopping_) return;
        // Released so that on_device() does not hold up its caller for a device read.
        lock.unlock();
        const bool read = read_chunk();
        lock.lock();
        if (!read) return;
    }
}

bool ReadBehind::read_chunk() {
    const std::uint64_t offset = hashed_.offset;
    const std::size_t length = buffer_.size();
    if (before_read_) before_read_(offset, length);
    auto read_whole = [&](int fd) -> std::expected<bool, int> {
        for (std::size_t got = 0; got < length;) {
            auto n = pread_some(fd, buffer_.subspan(got), offset + got);
            if (!n) return std::unexpected(n.error());
            if (*n == 0) return false;
            got += *n;
        }
        return true;
    };
    // The writer has waited for this range's write-back, so its pages are clean and go.
    (void)::posix_fadvise(fd_.get(), static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
    int fd = fd_.get();
    if (no_page_cached(fd_.get(), offset + length, offset)) {
        // The whole chunk is asked of the device at once rather than in read-ahead steps.
        (void)::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
    } else {
        if (!direct_fd_) direct_fd_ = open_part(part_, O_DIRECT);
        if (!direct_fd_) return false;
        fd = direct_fd_.get();
    }
    auto read = read_whole(fd);
    if (!read || !*read) return false;
    hashed_.hasher.update(buffer_);
    // Hasher and offset advance together, only after a whole chunk, so a failed one leaves both at
    // the previous boundary.
    hashed_.offset += length;
    return true;
}

}  // namespace tarnel::fileio
