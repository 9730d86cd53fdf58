#include "fileio/attempt_files.hpp"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio/file_io.hpp"
#include "fileio/hasher.hpp"

namespace tarnel::fileio {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOpenSource = "Deschidere fișier sursă eșuată";
constexpr std::string_view kSourceMetadata = "Citire metadate sursă eșuată";
constexpr std::string_view kCreatePart = "Creare fișier destinație eșuată";
constexpr std::string_view kPartMetadata = "Citire metadate destinație eșuată";
constexpr std::string_view kCreateFolder = "Creare director destinație eșuată";
constexpr std::string_view kFlushFolder = "Eroare sync director destinație";
constexpr std::string_view kPartSuffix = ".part";

// Opening never blocks (a FIFO would wait for a writer); once the file is known to be regular
// the flag no longer matters, but it is cleared all the same. Of the flags that F_SETFL sets, the
// opens here ask for none but O_NONBLOCK, so setting none clears it without reading them first.
std::expected<OpenedFile, ClassifiedError> finish_open(platform::UniqueFd fd, std::string_view metadata_context,
                                                       std::string_view open_context,
                                                       const std::filesystem::path& path) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error_with_context(metadata_context, errno));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(io_error_with_context(
            open_context, path.string() + " nu este un fișier obișnuit", ErrorClass::Fatal));
    (void)::fcntl(fd.get(), F_SETFL, 0);
    return OpenedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size), stamp_of(st)};
}

std::int64_t nanoseconds(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

FileStamp stamp_of(const struct stat& st) {
    return {st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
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
    const fs::path destination(destination_path);
    const std::string name = destination.filename().string();
    if (name.size() + kPartSuffix.size() <= static_cast<std::size_t>(name_limit)) return destination_path + std::string(kPartSuffix);
    FileHasher hasher(HashAlgorithm::Xxh64);
    hasher.update(name);
    return (destination.parent_path() / ("." + std::move(hasher).finalize_hex() + std::string(kPartSuffix))).string();
}

std::string part_path_for(const std::string& destination_path) {
    return part_path_for(destination_path, name_limit_of(fs::path(destination_path).parent_path()));
}

std::expected<void, ClassifiedError> flush_folder(const fs::path& folder, int injected_error) {
    platform::UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        auto failed = io_error_with_context(kFlushFolder, errno);
        failed.error_class = ErrorClass::Retryable;
        return std::unexpected(std::move(failed));
    }
    auto flushed = flush_to_device(dir.get());
    if (injected_error != 0) flushed = std::unexpected(injected_error);
    if (!flushed && flushed.error() != EINVAL) {
        // Whatever the cause, the folder may not be on the device yet: another attempt can tell.
        auto failed = io_error_with_context(kFlushFolder, flushed.error());
        failed.error_class = ErrorClass::Retryable;
        return std::unexpected(std::move(failed));
    }
    return {};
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
    std::vector<fs::path> missing;
    for (fs::path current = folder; !current.empty() && current.has_relative_path(); current = current.parent_path()) {
        struct stat st {};
        if (::stat(current.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return std::unexpected(*hopeless_destination(ENOTDIR, current, current.filename().string()));
            break;
        }
        if (errno == ENOTDIR) return std::unexpected(*hopeless_destination(ENOTDIR, current, current.filename().string()));
        if (errno != ENOENT) return std::unexpected(io_error_with_context(kCreateFolder, errno));
        missing.push_back(current);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) {
            const int err = errno;
            if (auto hopeless = hopeless_destination(err, *it, it->filename().string())) return std::unexpected(*hopeless);
            return std::unexpected(io_error_with_context(kCreateFolder, err));
        }
        if (auto flushed = flush_folder(*it); !flushed) return flushed;
        if (auto flushed = flush_folder(it->parent_path()); !flushed) return flushed;
    }
    return {};
}

std::expected<OpenedFile, ClassifiedError> open_source_file(const std::filesystem::path& path) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::unexpected(io_error_with_context(kOpenSource, errno));
    return finish_open(std::move(fd), kSourceMetadata, kOpenSource, path);
}

std::expected<OpenedFile, ClassifiedError> open_part_file(const std::filesystem::path& part_path) {
    platform::UniqueFd fd(::open(part_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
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
    if (::flock(opened->fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK)
            return std::unexpected(io_error_with_context(
                kCreatePart, part_path.string() + " este folosit de alt transfer în curs", ErrorClass::Fatal));
        return std::unexpected(io_error_with_context(kCreatePart, err));
    }
    return opened;
}

}  // namespace tarnel::fileio
