#include "fileio/no_replace_move.hpp"

#include <cerrno>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/unique_fd.hpp"

namespace tarnel::fileio {

namespace {

// The driver has no hard links (or none across these names); the claim serves instead.
bool no_links_here(int err) {
    return err == EPERM || err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS || err == EMLINK || err == EXDEV;
}

std::expected<void, int> move_onto_claim(const std::string& from, const std::string& to,
                                         const std::function<void()>& in_claimed_gap) {
    const platform::UniqueFd claim(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!claim) return std::unexpected(errno);
    struct stat claimed {};
    if (::fstat(claim.get(), &claimed) != 0) {
        const int err = errno;
        (void)::unlink(to.c_str());
        return std::unexpected(err);
    }
    if (in_claimed_gap) in_claimed_gap();
    // Whatever a program wrote into the claim, or put under the name in its place, is its own now.
    struct stat named {};
    if (::lstat(to.c_str(), &named) != 0 || named.st_dev != claimed.st_dev || named.st_ino != claimed.st_ino ||
        named.st_size != 0 || !S_ISREG(named.st_mode))
        return std::unexpected(EEXIST);
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    const int err = errno;
    if (::lstat(to.c_str(), &named) == 0 && named.st_ino == claimed.st_ino && named.st_size == 0)
        (void)::unlink(to.c_str());
    return std::unexpected(err);
}

}  // namespace

std::expected<void, int> move_without_replacing(const std::string& from, const std::string& to,
                                                const std::function<void()>& in_claimed_gap) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(errno);
    if (::link(from.c_str(), to.c_str()) == 0) {
        // The copy is in place; a second name left on the temporary file would hold nothing else.
        (void)::unlink(from.c_str());
        return {};
    }
    if (!no_links_here(errno)) return std::unexpected(errno);
    return move_onto_claim(from, to, in_claimed_gap);
}

}  // namespace tarnel::fileio
