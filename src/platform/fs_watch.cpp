/*
 * Reports changes to chosen folders and to the mount table as batches of paths, from one thread
 * that sleeps in poll on a stop eventfd, /proc/self/mountinfo and an inotify descriptor. Mount
 * changes come from comparing a stored set of keys with a fresh reading, folder changes from
 * inotify events matched to folders by watch descriptor. While a folder is missing, its nearest
 * existing ancestor is watched instead, and arm moves it from one state to the other. The folder
 * list is shared with watch's callers under folders_mutex_, which is released before the callback
 * runs, so a callback may itself call watch.
 */
#include "platform/fs_watch.hpp"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/mounts.hpp"

namespace tarnel::platform {

namespace {

constexpr std::uint32_t kFolderEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
// Above a folder that does not exist yet: only what can bring it.
constexpr std::uint32_t kAboveEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

// One key per mount: its point and what a remount can change, so a remount is a change too.
std::set<std::string> current_mounts() {
    std::set<std::string> mounts;
    // A path cannot hold a NUL, so it parts the fields without doubt. A card remounted from rw to
    // ro drops one key and adds another; both cut back to the same mount point, so the change is
    // reported once.
    for (const auto& r : read_mount_table())
        mounts.insert(r.mount_point + '\0' + r.fs_type + '\0' + r.source + '\0' + (r.read_only ? "ro" : "rw") +
                      '\0' + std::to_string(r.major) + ":" + std::to_string(r.minor));
    return mounts;
}

std::string point_of(const std::string& key) { return key.substr(0, key.find('\0')); }

void rewind_mountinfo(int fd) {
    // The kernel raises POLLPRI until the file is read again from its start.
    char buffer[65536];
    ::lseek(fd, 0, SEEK_SET);
    while (::read(fd, buffer, sizeof buffer) > 0) {}
}

}  // namespace

Result<std::unique_ptr<FsWatcher>> FsWatcher::start(FsWatchCallback callback) {
    std::unique_ptr<FsWatcher> watcher(new FsWatcher());
    watcher->callback_ = std::move(callback);
    watcher->mountinfo_fd_.reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    watcher->inotify_fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    watcher->stop_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!watcher->mountinfo_fd_ || !watcher->inotify_fd_ || !watcher->stop_fd_)
        return fail_runtime(os_error_text(errno));
    // Done before the snapshot: a mount that arrives between the two is already in mounts_, and
    // the poll it raises then finds no difference and reports nothing.
    rewind_mountinfo(watcher->mountinfo_fd_.get());
    watcher->mounts_ = current_mounts();
    FsWatcher* raw = watcher.get();
    watcher->thread_ = std::thread([raw] { raw->loop(); });
    return watcher;
}

FsWatcher::~FsWatcher() {
    if (stop_fd_) {
        const std::uint64_t one = 1;
        (void)!::write(stop_fd_.get(), &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
}

Result<> FsWatcher::watch(const std::filesystem::path& folder) {
    // Held until arm has stored the descriptor: the event thread takes the same lock before
    // matching, so an event read early waits until its folder can be found.
    std::lock_guard lock(folders_mutex_);
    folders_.push_back({folder.string()});
    if (const int error = arm(folders_.back()); error > 0) {
        folders_.pop_back();
        return fail_runtime(os_error_text(error));
    }
    return {};
}

int FsWatcher::arm(Folder& folder) {
    // Each turn watches either the folder or the nearest folder above it that exists; the
    // folder may appear between the two, so it is tried again then.
    for (int turn = 0; turn < 16; ++turn) {
        const int wd = ::inotify_add_watch(inotify_fd_.get(), folder.path.c_str(), kFolderEvents | IN_ONLYDIR);
        if (wd >= 0) {
            if (folder.above_wd >= 0) ::inotify_rm_watch(inotify_fd_.get(), folder.above_wd);
            folder.above_wd = -1;
            folder.wd = wd;
            return kAppeared;
        }
        if (errno != ENOENT && errno != ENOTDIR) return errno;
        std::filesystem::path above = std::filesystem::path(folder.path).parent_path();
        int above_wd = -1;
        while (true) {
            // With /media/ana/card wanted and only /media there, this climbs past /media/ana and
            // watches /media; once ana is made, that event runs arm again and the watch moves
            // down. The root is its own parent, which ends the climb.
            above_wd = ::inotify_add_watch(inotify_fd_.get(), above.c_str(), kAboveEvents | IN_ONLYDIR);
            if (above_wd >= 0 || above == above.parent_path()) break;
            above = above.parent_path();
        }
        // Nothing above can be watched (a relative root): the mount-table changes still try again.
        if (above_wd < 0) return kWaiting;
        if (folder.above_wd >= 0 && folder.above_wd != above_wd) ::inotify_rm_watch(inotify_fd_.get(), folder.above_wd);
        folder.above_wd = above_wd;
        // Closes the gap between the failed watch on the folder and the one just set above it: a
        // folder made in between raised no event, so it is found here and the next turn watches
        // it.
        struct stat st{};
        if (::stat(folder.path.c_str(), &st) != 0) return kWaiting;
    }
    // A plain file at the path ends up here: stat finds it, IN_ONLYDIR refuses it, and the turns
    // run out with the watch above left in place.
    return kWaiting;
}

void FsWatcher::loop() {
    while (true) {
        pollfd fds[3] = {{stop_fd_.get(), POLLIN, 0}, {mountinfo_fd_.get(), POLLPRI, 0}, {inotify_fd_.get(), POLLIN, 0}};
        const int ready = ::poll(fds, 3, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            callback_(fail_runtime(os_error_text(errno)));
            return;
        }
        if (fds[0].revents) return;
        if (fds[1].revents & (POLLPRI | POLLERR)) report_mount_changes();
        if (fds[2].revents & POLLIN) report_folder_events();
    }
}

void FsWatcher::report_mount_changes() {
    rewind_mountinfo(mountinfo_fd_.get());
    std::set<std::string> now = current_mounts();
    std::set<std::string> changed;
    for (const auto& key : now)
        if (!mounts_.contains(key)) changed.insert(point_of(key));
    for (const auto& key : mounts_)
        if (!now.contains(key)) changed.insert(point_of(key));
    mounts_ = std::move(now);
    // A mount can bring the folder itself (the first card creates /media/<user>).
    std::vector<std::string> appeared;
    arm_missing(appeared);
    changed.insert(appeared.begin(), appeared.end());
    if (!changed.empty()) callback_(std::vector<std::string>(changed.begin(), changed.end()));
}

void FsWatcher::report_folder_events() {
    alignas(inotify_event) char buffer[16384];
    std::vector<std::string> paths;
    while (true) {
        const ssize_t n = ::read(inotify_fd_.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        std::lock_guard lock(folders_mutex_);
        for (ssize_t offset = 0; offset < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // Tested first because an overflow event carries wd -1, which would match a folder not
            // yet watched. Events were lost, so every folder is reported by its own path.
            if (event->mask & IN_Q_OVERFLOW) {
                for (auto& folder : folders_) {
                    if (folder.wd < 0) (void)arm(folder);
                    paths.push_back(folder.path);
                }
                continue;
            }
            for (auto& folder : folders_) {
                if (event->wd == folder.wd) {
                    paths.push_back(event->len > 0 ? folder.path + "/" + event->name : folder.path);
                    // Gone or moved away: watched again once a folder of that name is back.
                    if (event->mask & (IN_IGNORED | IN_MOVE_SELF)) {
                        // The watch of a moved folder follows it to its new name, so it is removed
                        // here; on IN_IGNORED the kernel has already removed it.
                        if (event->mask & IN_MOVE_SELF) ::inotify_rm_watch(inotify_fd_.get(), folder.wd);
                        folder.wd = -1;
                        (void)arm(folder);
                    }
                } else if (event->wd == folder.above_wd) {
                    // IN_IGNORED also comes when another folder sharing this watch appeared and
                    // had it removed; this one is then armed afresh.
                    if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                        if (!(event->mask & IN_IGNORED)) ::inotify_rm_watch(inotify_fd_.get(), folder.above_wd);
                        folder.above_wd = -1;
                    }
                    if (arm(folder) == kAppeared) paths.push_back(folder.path);
                }
            }
        }
    }
    if (!paths.empty()) callback_(std::move(paths));
}

void FsWatcher::arm_missing(std::vector<std::string>& appeared) {
    std::lock_guard lock(folders_mutex_);
    for (auto& folder : folders_)
        if (folder.wd < 0 && arm(folder) == kAppeared) appeared.push_back(folder.path);
}

}  // namespace tarnel::platform
