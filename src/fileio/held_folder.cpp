#include "fileio/held_folder.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "fileio/destination_folders.hpp"
#include "fileio/file_io.hpp"
#include "fileio/ownership.hpp"

namespace tarnel::fileio {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFlushFolder = "Eroare sync director destinație";

// The driver has no hard links (or none across these names); the name is moved instead.
bool no_links_here(int err) {
    return err == EPERM || err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS || err == EMLINK || err == EXDEV;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::string name_in_folder(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::expected<HeldFolder, ClassifiedError> HeldFolder::hold(const fs::path& folder) {
    const fs::path shown = folder.empty() ? fs::path(".") : folder;
    auto walked = walk_folders(shown, true);
    // Told as met: another user's link may be gone again by a second walk.
    if (!walked && walked.error().foreign_link)
        return std::unexpected(ClassifiedError{
            ErrorClass::Fatal, AppError::runtime(foreign_link_message(shown, walked.error().at)), ELOOP});
    if (!walked) {
        // Worded as the making of the folders words it.
        if (auto made = create_durable_folders(shown); !made) return std::unexpected(std::move(made.error()));
        return std::unexpected(io_error_with_context("Creare director destinație eșuată", walked.error().os_error));
    }
    struct stat st {};
    if (::fstat(walked->get(), &st) != 0) return std::unexpected(io_error_with_context("Creare director destinație eșuată", errno));
    struct statx mount {};
    const bool told = ::statx(walked->get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &mount) == 0 &&
                      (mount.stx_mask & STATX_MNT_ID) != 0;
    return HeldFolder(std::move(*walked), shown, st.st_dev, st.st_ino, told ? mount.stx_mnt_id : 0);
}

HeldFolder::AtPath HeldFolder::at_its_path() const {
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) {
        if (st.st_dev == device_ && st.st_ino == inode_) return AtPath::Held;
        // Another folder of the same file system, or a link to one. A folder of another one is
        // the mount point a pulled drive leaves on the disk underneath.
        return st.st_dev == device_ ? AtPath::Moved : AtPath::Away;
    }
    if (errno != ENOENT && errno != ENOTDIR) return AtPath::Away;
    // Gone from a drive that is still there when the nearest folder above it lies on that drive.
    fs::path above = path_.lexically_normal();
    while (above.has_relative_path() && above != ".") {
        above = above.parent_path();
        if (above.empty()) above = ".";
        if (::stat(above.c_str(), &st) == 0) return st.st_dev == device_ ? AtPath::Moved : AtPath::Away;
        if (errno != ENOENT && errno != ENOTDIR) return AtPath::Away;
    }
    return AtPath::Away;
}

bool HeldFolder::on_its_mount(int fd, dev_t device) const {
    if (device == device_) return true;
    struct statx file {};
    return mount_id_ != 0 && ::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &file) == 0 &&
           (file.stx_mask & STATX_MNT_ID) != 0 && file.stx_mnt_id == mount_id_;
}

std::expected<struct stat, int> HeldFolder::stat_at(const std::string& name) const {
    struct stat st {};
    if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
    return st;
}

bool HeldFolder::names(const std::string& name, const struct stat& file) const {
    const auto st = stat_at(name);
    return st && same_file(*st, file);
}

std::expected<OpenedFile, ClassifiedError> HeldFolder::open_part(const std::string& name, mode_t delivered) const {
    return open_part_file_at(fd_.get(), name, path_ / name, delivered);
}

void HeldFolder::remove_part(const std::string& name) const { remove_part_file_at(fd_.get(), name); }

std::expected<void, ClassifiedError> HeldFolder::flush(int injected_error) const {
    auto flushed = flush_to_device(fd_.get());
    if (injected_error != 0) flushed = std::unexpected(injected_error);
    if (!flushed && flushed.error() != EINVAL) {
        // Whatever the cause, the folder may not be on the device yet: another attempt can tell.
        auto failed = io_error_with_context(kFlushFolder, flushed.error());
        failed.error_class = ErrorClass::Retryable;
        return std::unexpected(std::move(failed));
    }
    return {};
}

std::expected<void, int> HeldFolder::deliver(OpenInFolder opened, const std::string& from, const std::string& to,
                                             bool adopt_empty_claim, const std::function<void()>& in_claimed_gap,
                                             const std::function<void()>& in_linked_gap) const {
    const int file = opened.fd;
    struct stat mine {};
    mine.st_dev = opened.device;
    mine.st_ino = opened.inode;
    if ((opened.device == 0 && opened.inode == 0) && ::fstat(file, &mine) != 0) return std::unexpected(errno);
    // The mark stays until the file has its final name: a kill before that leaves it the job's own.
    auto undone = [](int err) { return std::unexpected(err); };
    // Only a claim that may be adopted needs a look: the link refuses any other name taken.
    const auto at_to = adopt_empty_claim ? stat_at(to) : std::expected<struct stat, int>(std::unexpected(ENOENT));
    const bool empty_claim = at_to && S_ISREG(at_to->st_mode) && at_to->st_size == 0 && !same_file(*at_to, mine) &&
                             is_users_own(path_ / to, *at_to);
    if (!empty_claim) {
        // The file itself gets the name, through its descriptor: not what the temporary name holds now.
        const std::string through = "/proc/self/fd/" + std::to_string(file);
        if (::linkat(AT_FDCWD, through.c_str(), fd_.get(), to.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            if (in_linked_gap) in_linked_gap();
            // The copy is in place; a second name left on it would hold nothing else.
            if (names(from, mine)) (void)::unlinkat(fd_.get(), from.c_str(), 0);
            return {};
        }
        const int err = errno;
        if (err == EEXIST) return undone(EEXIST);
        // No name is left on the file: somebody's file replaced it, or removed it.
        if (err == ENOENT && ::fstat(file, &mine) == 0 && mine.st_nlink == 0) return undone(ESTALE);
        if (!no_links_here(err) && err != ENOENT) return undone(err);
    }
    auto moved = rename_by_name(file, mine, from, to, empty_claim, in_claimed_gap);
    if (!moved) return undone(moved.error());
    return {};
}

bool HeldFolder::move_name(const std::string& from, const std::string& to) const {
    const int dir = fd_.get();
    if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) == 0) {
        (void)::unlinkat(dir, from.c_str(), 0);
        return true;
    }
    if (!no_links_here(errno)) return false;
    // No links either: the name is claimed first, so that only our own empty file is replaced.
    const platform::UniqueFd claim(::openat(dir, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!claim) return false;
    if (::renameat(dir, from.c_str(), dir, to.c_str()) == 0) return true;
    (void)::unlinkat(dir, to.c_str(), 0);
    return false;
}

std::expected<void, int> HeldFolder::rename_by_name(int file, const struct stat& mine, const std::string& from,
                                                    const std::string& to, bool adopt_empty_claim,
                                                    const std::function<void()>& in_claimed_gap) const {
    const int dir = fd_.get();
    if (!names(from, mine)) return std::unexpected(ESTALE);
    // Whatever is at the final name after the move must be the file: one that took the temporary
    // name in between is put back where it was found, and the job's own file is gone.
    auto check_moved = [&]() -> std::expected<void, int> {
        // Asked again: some drivers number a file anew when it is renamed.
        struct stat now {};
        if (names(to, mine) || (::fstat(file, &now) == 0 && names(to, now))) return {};
        (void)::renameat2(dir, to.c_str(), dir, from.c_str(), RENAME_NOREPLACE);
        return std::unexpected(ESTALE);
    };
    if (adopt_empty_claim) {
        if (::renameat(dir, from.c_str(), dir, to.c_str()) != 0) return std::unexpected(errno);
        return check_moved();
    }
    if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return check_moved();
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(errno);
    // No no-replace rename: the name is first claimed with an exclusive create, so that only our
    // own empty file can be replaced by the rename.
    const platform::UniqueFd claim(::openat(dir, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!claim) return std::unexpected(errno);
    struct stat claimed {};
    if (::fstat(claim.get(), &claimed) != 0) {
        const int err = errno;
        (void)::unlinkat(dir, to.c_str(), 0);
        return std::unexpected(err);
    }
    if (in_claimed_gap) in_claimed_gap();
    // Whatever a program wrote into the claim, or put under the name in its place, is its own now.
    const auto named = stat_at(to);
    if (!named || !same_file(*named, claimed) || named->st_size != 0 || !S_ISREG(named->st_mode))
        return std::unexpected(EEXIST);
    if (!names(from, mine)) {
        (void)::unlinkat(dir, to.c_str(), 0);
        return std::unexpected(ESTALE);
    }
    if (::renameat(dir, from.c_str(), dir, to.c_str()) == 0) return check_moved();
    const int err = errno;
    if (const auto now = stat_at(to); now && same_file(*now, claimed) && now->st_size == 0)
        (void)::unlinkat(dir, to.c_str(), 0);
    return std::unexpected(err);
}

}  // namespace tarnel::fileio
