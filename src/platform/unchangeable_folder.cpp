#include "platform/unchangeable_folder.hpp"

#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_writers.hpp"
#include "platform/unique_fd.hpp"

namespace tarnel::platform {

namespace {

// A folder of the chain that only the user and root can change: theirs, and written by no one
// else unless the sticky bit keeps others to their own entries.
bool held_by_user_or_root(const std::filesystem::path& at, const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
    return (st.st_mode & S_ISVTX) != 0 || !others_may_write(at, st);
}

}  // namespace

std::optional<std::filesystem::path> unchangeable_folder(const std::filesystem::path& folder) {
    if (folder.empty() || folder.native().find('\0') != std::string::npos) return std::nullopt;
    // Resolved once; the walk below then takes no link, so whatever is swapped in after the
    // resolution is refused rather than followed.
    char resolved[PATH_MAX];
    if (!::realpath(folder.c_str(), resolved)) return std::nullopt;
    const std::filesystem::path path(resolved);

    UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!at || ::fstat(at.get(), &st) != 0 || !held_by_user_or_root("/", st)) return std::nullopt;
    std::filesystem::path walked = "/";
    for (const auto& name : path.relative_path()) {
        UniqueFd next(::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        walked /= name;
        if (!next || ::fstat(next.get(), &st) != 0 || !held_by_user_or_root(walked, st)) return std::nullopt;
        at = std::move(next);
    }
    return path;
}

}  // namespace tarnel::platform
