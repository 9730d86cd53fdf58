#include "fileio/attempt_files.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "fileio/destination_folders.hpp"
#include "fileio/file_io.hpp"
#include "fileio/hasher.hpp"
#include "fileio/link_free_path.hpp"
#include "fileio/medium.hpp"
#include "fileio/ownership.hpp"

namespace tarnel::fileio {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOpenSource = "Deschidere fișier sursă eșuată";
constexpr std::string_view kSourceMetadata = "Citire metadate sursă eșuată";
constexpr std::string_view kCreatePart = "Creare fișier destinație eșuată";
constexpr std::string_view kPartMetadata = "Citire metadate destinație eșuată";
constexpr std::string_view kCreateFolder = "Creare director destinație eșuată";
constexpr std::string_view kFlushFolder = "Eroare sync director destinație";
constexpr std::string_view kPartMarker = ".quorvel-part";
// The extended attribute that marks a temporary file as the program's own.
constexpr const char* kPartMark = "user.quorvel.part";

// Opening never blocks (a FIFO would wait for a writer); once the file is known to be regular
// the flag no longer matters, but a file found is cleared of it all the same. Of the flags that
// F_SETFL sets, the opens here ask for none but O_NONBLOCK, so setting none clears it without
// reading them first. A file just made by this open is regular: it is left as it is.
std::expected<OpenedFile, ClassifiedError> finish_open(platform::UniqueFd fd, std::string_view metadata_context,
                                                       std::string_view open_context,
                                                       const std::filesystem::path& path, bool created = false) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error_with_context(metadata_context, errno));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(io_error_with_context(
            open_context, path.string() + " nu este un fișier obișnuit", ErrorClass::Fatal));
    if (!created) (void)::fcntl(fd.get(), F_SETFL, 0);
    return OpenedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size), stamp_of(st), st.st_mode};
}

bool keeps_no_attributes(int err) { return err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS; }

// Whether the regular file open at `fd`, of status `st`, is a temporary file that the program
// made; an error number when that cannot be told. Another user's file is never one, whatever
// its name and mark: the copy would be his file, which he can change after it is verified.
std::expected<bool, int> is_own_part(int fd, const struct stat& st) {
    if (!is_users_own(fd, st)) return false;
    char value[8];
    if (::fgetxattr(fd, kPartMark, value, sizeof value) >= 0) return true;
    const int err = errno;
    if (err == ERANGE) return true;
    if (err == ENODATA) return false;
    // Where nothing can be marked, the hidden marked name is the whole mark.
    if (keeps_no_attributes(err)) return true;
    return std::unexpected(err);
}

ClassifiedError not_own_part(const fs::path& part_path) {
    auto failed = io_error_with_context(
        kCreatePart, part_path.string() + " există deja și nu este fișierul temporar al unei copii", ErrorClass::Fatal);
    failed.os_error = EEXIST;
    return failed;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::int64_t nanoseconds(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }
std::int64_t nanoseconds(const statx_timestamp& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

bool is_taken_part(const ClassifiedError& error) { return error.os_error == EEXIST || error.os_error == EWOULDBLOCK; }

FileStamp stamp_of(const struct stat& st) {
    return {st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

FileStamp stamp_of(const struct statx& st) {
    return {makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino, st.stx_size, nanoseconds(st.stx_mtime),
            nanoseconds(st.stx_ctime)};
}

std::optional<FileStamp> stamp_of_path(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return stamp_of(st);
}

long name_limit_of(const fs::path& folder) {
    // Asked of the nearest folder that exists: the ones still to be made lie on the same disk.
    for (fs::path current = folder;; current = current.parent_path()) {
        const long asked = ::pathconf(current.empty() ? "." : current.c_str(), _PC_NAME_MAX);
        if (asked > 0) return asked;
        if (current.empty() || !current.has_relative_path()) return 255;
    }
}

std::string part_path_for(const std::string& destination_path, long name_limit) {
    const auto slash = destination_path.rfind('/');
    const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
    const std::string_view name = std::string_view(destination_path).substr(name_at);
    std::string part_name = "." + std::string(name) + std::string(kPartMarker);
    if (part_name.size() > static_cast<std::size_t>(name_limit)) {
        FileHasher hasher(HashAlgorithm::Xxh64);
        hasher.update(name);
        part_name = "." + std::move(hasher).finalize_hex() + std::string(kPartMarker);
    }
    return destination_path.substr(0, name_at) + part_name;
}

bool is_part_name(std::string_view name) {
    if (name.size() <= kPartMarker.size() + 1 || name.front() != '.') return false;
    const std::string_view tail = name.substr(name.size() - kPartMarker.size());
    for (std::size_t i = 0; i < tail.size(); ++i)
        if (ascii_lower(tail[i]) != kPartMarker[i]) return false;
    return true;
}

std::string part_path_for(const std::string& destination_path) {
    return part_path_for(destination_path, name_limit_of(fs::path(destination_path).parent_path()));
}

std::optional<ClassifiedError> hopeless_destination(int os_error, const fs::path& path, const std::string& shown_name) {
    const fs::path parent = path.parent_path();
    if (os_error == ENOTDIR) {
        // The nearest part of the path that exists is the file in the way.
        fs::path blocking = path;
        struct stat st {};
        while (!blocking.empty() && blocking.has_relative_path() && ::stat(blocking.c_str(), &st) != 0)
            blocking = blocking.parent_path();
        return ClassifiedError{ErrorClass::Fatal,
                               AppError::runtime("Destinația nu este un folder: " + blocking.string() +
                                                 " este un fișier. Alege alt folder destinație."),
                               os_error};
    }
    struct stat st {};
    const bool parent_is_folder = ::stat(parent.empty() ? "." : parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (os_error == EINVAL || (os_error == ENOENT && parent_is_folder))
        return ClassifiedError{ErrorClass::Fatal,
                               AppError::runtime("Numele " + shown_name + " nu este permis pe unitatea destinației (" +
                                                 parent.string() + "). Alege altă destinație."),
                               os_error};
    return std::nullopt;
}

std::expected<void, ClassifiedError> create_durable_folders(const fs::path& folder) {
    const auto walked = walk_folders(folder, true);
    if (walked) return {};
    const FolderWalkFailure& failed = walked.error();
    if (failed.foreign_link)
        return std::unexpected(
            ClassifiedError{ErrorClass::Fatal, AppError::runtime(foreign_link_message(folder, failed.at)), ELOOP});
    if (failed.flushing) {
        auto unflushed = io_error_with_context(kFlushFolder, failed.os_error);
        unflushed.error_class = ErrorClass::Retryable;
        return std::unexpected(std::move(unflushed));
    }
    if (auto hopeless = hopeless_destination(failed.os_error, failed.at, failed.at.filename().string()))
        return std::unexpected(*hopeless);
    return std::unexpected(io_error_with_context(kCreateFolder, failed.os_error));
}

std::expected<OpenedFile, ClassifiedError> open_source_file(const std::filesystem::path& path,
                                                            const std::filesystem::path& volumes_root) {
    // A link on a card may lead anywhere (a file of the user's home, /proc/self/environ), and so
    // may a link to a folder on the way: only the card's own file is copied.
    auto opened = open_source_path(path.string(), O_RDONLY | O_NONBLOCK, volumes_root);
    if (!opened && opened.error() == ELOOP)
        return std::unexpected(
            io_error_with_context(kOpenSource, link_refusal_text(path.string(), volumes_root), ErrorClass::Fatal));
    if (!opened) return std::unexpected(io_error_with_context(kOpenSource, opened.error()));
    // One look serves the open's checks and the question of which card the file is on.
    struct statx status {};
    if (!look_at_open_file(opened->get(), status))
        return std::unexpected(io_error_with_context(kSourceMetadata, errno));
    if (!S_ISREG(status.stx_mode))
        return std::unexpected(io_error_with_context(kOpenSource, path.string() + " nu este un fișier obișnuit",
                                                     ErrorClass::Fatal));
    (void)::fcntl(opened->get(), F_SETFL, 0);
    return OpenedFile{std::move(*opened), status.stx_size, stamp_of(status), status.stx_mode, status};
}

std::expected<OpenedFile, ClassifiedError> open_part_file(const std::filesystem::path& part_path, mode_t delivered) {
    return open_part_file_at(AT_FDCWD, part_path.string(), part_path, delivered);
}

std::expected<OpenedFile, ClassifiedError> open_part_file_at(int folder, const std::string& name,
                                                             const std::filesystem::path& part_path, mode_t delivered) {
    constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    platform::UniqueFd fd;
    bool created = false;
    // Twice at most: a second name of a delivered file found there is dropped once.
    for (int round = 0; round < 2; ++round) {
        // Writable by its owner alone, or the next attempt would not know it for the program's own.
        fd = platform::UniqueFd(::openat(folder, name.c_str(), kFlags | O_CREAT | O_EXCL,
                                          in_flight_mode(delivered)));
        created = static_cast<bool>(fd);
        if (!fd && errno == EEXIST) fd = platform::UniqueFd(::openat(folder, name.c_str(), kFlags));
        if (!fd) {
            const int err = errno;
            // A link, or a folder, is somebody's name: the job takes the next one.
            if (err == ELOOP || err == EISDIR) return std::unexpected(not_own_part(part_path));
            return std::unexpected(io_error_with_context(kCreatePart, err));
        }
        if (created) break;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error_with_context(kPartMetadata, errno));
        if (!S_ISREG(st.st_mode)) return std::unexpected(not_own_part(part_path));
        if (st.st_nlink <= 1) break;
        if (round > 0 || !is_users_own(fd.get(), st)) return std::unexpected(not_own_part(part_path));
        // Only this name goes; the delivered file keeps its own, and its bytes.
        struct stat named {};
        if (::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != st.st_dev ||
            named.st_ino != st.st_ino || ::unlinkat(folder, name.c_str(), 0) != 0)
            return std::unexpected(not_own_part(part_path));
    }
    if (created) {
        if (::fsetxattr(fd.get(), kPartMark, "1", 1, 0) != 0 && !keeps_no_attributes(errno)) {
            // Unmarked, it would pass for somebody's file at the next attempt.
            const int err = errno;
            (void)::unlinkat(folder, name.c_str(), 0);
            return std::unexpected(io_error_with_context(kCreatePart, err));
        }
    } else {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error_with_context(kPartMetadata, errno));
        auto own = is_own_part(fd.get(), st);
        if (!own) return std::unexpected(io_error_with_context(kPartMetadata, own.error()));
        if (!*own) return std::unexpected(not_own_part(part_path));
    }
    auto opened = finish_open(std::move(fd), kPartMetadata, kCreatePart, part_path, created);
    if (!opened) return opened;
    if (::flock(opened->fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK) {
            auto held = io_error_with_context(kCreatePart, part_path.string() + " este folosit de alt transfer în curs",
                                              ErrorClass::Fatal);
            held.os_error = EWOULDBLOCK;
            return std::unexpected(std::move(held));
        }
        return std::unexpected(io_error_with_context(kCreatePart, err));
    }
    return opened;
}

void remove_part_file(const fs::path& part_path) { remove_part_file_at(AT_FDCWD, part_path.string()); }

void remove_part_file_at(int folder, const std::string& name) {
    const platform::UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const auto own = is_own_part(fd.get(), st);
    if (!own || !*own) return;
    // An attempt of another process holds it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
    // Still the file just looked at under its name, not one put there meanwhile.
    struct stat named {};
    if (::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != st.st_dev ||
        named.st_ino != st.st_ino)
        return;
    (void)::unlinkat(folder, name.c_str(), 0);
}

void unmark_part(int fd) { (void)::fremovexattr(fd, kPartMark); }

void unmark_part_at(int folder, const std::string& name) {
    const std::string at = "/proc/self/fd/" + std::to_string(folder) + "/" + name;
    (void)::lremovexattr(at.c_str(), kPartMark);
}

}  // namespace tarnel::fileio
