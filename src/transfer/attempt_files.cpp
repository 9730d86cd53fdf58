/*
 * Opens the two ends of a copy and hands back each descriptor with the size that fstat saw on it.
 * Both openers pass through finish_open, which examines the open descriptor and not the path, so
 * what was checked is what will be read or written. System failures are classified from their
 * errno, while the conditions refused here by rule are marked Fatal.
 */
#include "transfer/attempt_files.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace tarnel::transfer {

namespace {

constexpr std::string_view kOpenSource = "Deschidere fișier sursă eșuată";
constexpr std::string_view kSourceMetadata = "Citire metadate sursă eșuată";
constexpr std::string_view kCreatePart = "Creare fișier destinație eșuată";
constexpr std::string_view kPartMetadata = "Citire metadate destinație eșuată";

// Opening never blocks (a FIFO would wait for a writer); once the file is known to be regular
// the flag no longer matters, but it is cleared all the same.
std::expected<OpenedFile, ClassifiedError> finish_open(UniqueFd fd, std::string_view metadata_context,
                                                       std::string_view open_context,
                                                       const std::filesystem::path& path) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error_with_context(metadata_context, errno));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(io_error_with_context(
            open_context, path.string() + " nu este un fișier obișnuit", ErrorClass::Fatal));
    // Best effort: when the flags cannot be read the descriptor is returned as it is, and a
    // failure to set them is ignored.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return OpenedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

std::expected<OpenedFile, ClassifiedError> open_source_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::unexpected(io_error_with_context(kOpenSource, errno));
    return finish_open(std::move(fd), kSourceMetadata, kOpenSource, path);
}

std::expected<OpenedFile, ClassifiedError> open_part_file(const std::filesystem::path& part_path) {
    // With no O_TRUNC the bytes of an earlier attempt survive and are reported as the size; a new
    // file gives 0. O_NOFOLLOW guards the last component only, so links among the parent folders
    // are still followed.
    UniqueFd fd(::open(part_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
    if (!fd) {
        const int err = errno;
        // Our own refusal of a symbolic link: waiting will not change it.
        if (err == ELOOP)
            return std::unexpected(io_error_with_context(
                kCreatePart, part_path.string() + " este o legătură simbolică", ErrorClass::Fatal));
        return std::unexpected(io_error_with_context(kCreatePart, err));
    }
    auto opened = finish_open(std::move(fd), kPartMetadata, kCreatePart, part_path);
    if (!opened) return opened;
    // The lock belongs to this open file description: a second open of the same path conflicts
    // even inside this process, and the lock lasts until the descriptor is closed. LOCK_NB answers
    // EWOULDBLOCK at once instead of waiting for the holder.
    if (::flock(opened->fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK)
            return std::unexpected(io_error_with_context(
                kCreatePart, part_path.string() + " este folosit de alt transfer în curs", ErrorClass::Fatal));
        return std::unexpected(io_error_with_context(kCreatePart, err));
    }
    return opened;
}

}  // namespace tarnel::transfer
