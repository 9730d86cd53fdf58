#include "fileio/destination_folders.hpp"

#include <cerrno>
#include <deque>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio/file_io.hpp"

namespace tarnel::fileio {

namespace fs = std::filesystem;

namespace {

constexpr int kWalk = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;
// Folders found made by someone else between two looks at them, before the walk gives up.
constexpr int kMaxAppeared = 8;

// The target of the link open at `link` (O_PATH | O_NOFOLLOW): the very link whose owner was
// judged, not whatever has its name by the time it is read.
std::optional<fs::path> read_link(int link) {
    std::vector<char> target(256);
    while (true) {
        const ssize_t n = ::readlinkat(link, "", target.data(), target.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < target.size()) return fs::path(std::string(target.data(), static_cast<std::size_t>(n)));
        target.resize(target.size() * 2);
    }
}

// Opened for reading, which mounts a drive that waits for its first use (an automount point, which
// a path-only open would leave as it is); a folder that may only be passed through, as a path.
platform::UniqueFd open_folder(int at, const char* name, int flags) {
    platform::UniqueFd fd(::openat(at, name, kWalk | flags));
    if (!fd && errno == EACCES) fd = platform::UniqueFd(::openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC | flags));
    return fd;
}

void prepend_components(std::deque<std::string>& rest, const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path.relative_path()) {
        std::string name = part.string();
        if (!name.empty() && name != ".") parts.push_back(std::move(name));
    }
    rest.insert(rest.begin(), parts.begin(), parts.end());
}

// 0, or the error number; a file system that cannot flush a folder at all is taken as it is.
int flush_at(int folder, const char* name) {
    const platform::UniqueFd fd(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return errno;
    auto flushed = flush_to_device(fd.get());
    return flushed || flushed.error() == EINVAL ? 0 : flushed.error();
}

}  // namespace

std::expected<platform::UniqueFd, FolderWalkFailure> walk_folders(const fs::path& folder, bool create) {
    auto failure = [](int err, fs::path at) { return std::unexpected(FolderWalkFailure{err, std::move(at)}); };
    fs::path reached = folder.is_absolute() ? fs::path("/") : fs::path(".");
    platform::UniqueFd current = open_folder(AT_FDCWD, reached.c_str(), 0);
    if (!current) return failure(errno, reached);
    std::deque<std::string> rest;
    prepend_components(rest, folder);
    int links = 0;
    int appeared = 0;
    while (!rest.empty()) {
        const std::string name = std::move(rest.front());
        rest.pop_front();
        const fs::path here = reached / name;
        if (platform::UniqueFd next = open_folder(current.get(), name.c_str(), O_NOFOLLOW); next) {
            current = std::move(next);
            reached = name == ".." ? reached.parent_path() : here;
            continue;
        }
        const int open_error = errno;
        // Looked at and, when a link, read through one descriptor: another user who may write
        // the folder can exchange two names between a look by name and a read by name.
        const platform::UniqueFd looked(::openat(current.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!looked || ::fstat(looked.get(), &st) != 0) {
            const int err = errno;
            if (err != ENOENT || !create) return failure(err, here);
            if (::mkdirat(current.get(), name.c_str(), 0777) == 0) {
                // A file whose folder vanishes in a power cut is lost as surely as its bytes.
                int flush_error = flush_at(current.get(), name.c_str());
                if (flush_error == 0) flush_error = flush_at(current.get(), ".");
                if (flush_error != 0) return std::unexpected(FolderWalkFailure{flush_error, here, false, true});
            } else if (errno != EEXIST) {
                return failure(errno, here);
            }
            // Opened like any other folder: what stands there now is judged, not what was made.
            rest.push_front(name);
            continue;
        }
        if (S_ISDIR(st.st_mode) && open_error == ENOENT && ++appeared <= kMaxAppeared) {
            // Made by another job between the open and the look (two downloads into one new
            // folder): opened again, as it stands now.
            rest.push_front(name);
            continue;
        }
        if (!S_ISLNK(st.st_mode)) return failure(S_ISDIR(st.st_mode) ? open_error : ENOTDIR, here);
        struct stat holder {};
        if (::fstat(current.get(), &holder) != 0) return failure(errno, reached);
        if (st.st_uid != ::geteuid() && st.st_uid != holder.st_uid)
            return std::unexpected(FolderWalkFailure{ELOOP, here, true});
        if (++links > kMaxLinks) return failure(ELOOP, here);
        const auto target = read_link(looked.get());
        if (!target) return failure(errno, here);
        if (target->is_absolute()) {
            reached = "/";
            current = open_folder(AT_FDCWD, "/", 0);
            if (!current) return failure(errno, reached);
        }
        prepend_components(rest, *target);
    }
    return current;
}

std::string foreign_link_message(const fs::path& folder, const fs::path& link) {
    return "Destinația " + folder.string() + " trece prin legătura simbolică " + link.string() +
           ", care aparține altui utilizator: nu se scrie nimic prin ea. Alege alt folder destinație.";
}

}  // namespace tarnel::fileio
