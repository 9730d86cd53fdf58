#include "platform/fs_watch.hpp"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "platform/mounts.hpp"

namespace tarnel::platform {

namespace {

// One key per mount: its point and what a remount can change, so a remount is a change too.
std::set<std::string> current_mounts() {
    std::set<std::string> mounts;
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
    watcher->mountinfo_fd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    watcher->inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    watcher->stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (watcher->mountinfo_fd_ < 0 || watcher->inotify_fd_ < 0 || watcher->stop_fd_ < 0)
        return fail_runtime(os_error_text(errno));
    rewind_mountinfo(watcher->mountinfo_fd_);
    watcher->mounts_ = current_mounts();
    FsWatcher* raw = watcher.get();
    watcher->thread_ = std::thread([raw] { raw->loop(); });
    return watcher;
}

FsWatcher::~FsWatcher() {
    if (stop_fd_ >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(stop_fd_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    for (int fd : {mountinfo_fd_, inotify_fd_, stop_fd_})
        if (fd >= 0) ::close(fd);
}

Result<> FsWatcher::watch(const std::filesystem::path& folder) {
    const int wd = ::inotify_add_watch(inotify_fd_, folder.c_str(),
                                       IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                           IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF);
    if (wd < 0) return fail_runtime(os_error_text(errno));
    std::lock_guard lock(folders_mutex_);
    folders_.emplace_back(wd, folder.string());
    return {};
}

void FsWatcher::loop() {
    while (true) {
        pollfd fds[3] = {{stop_fd_, POLLIN, 0}, {mountinfo_fd_, POLLPRI, 0}, {inotify_fd_, POLLIN, 0}};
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
    rewind_mountinfo(mountinfo_fd_);
    std::set<std::string> now = current_mounts();
    std::set<std::string> changed;
    for (const auto& key : now)
        if (!mounts_.contains(key)) changed.insert(point_of(key));
    for (const auto& key : mounts_)
        if (!now.contains(key)) changed.insert(point_of(key));
    mounts_ = std::move(now);
    if (!changed.empty()) callback_(std::vector<std::string>(changed.begin(), changed.end()));
}

void FsWatcher::report_folder_events() {
    alignas(inotify_event) char buffer[16384];
    std::vector<std::string> paths;
    while (true) {
        const ssize_t n = ::read(inotify_fd_, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t offset = 0; offset < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                std::lock_guard lock(folders_mutex_);
                for (const auto& [wd, folder] : folders_) paths.push_back(folder);
                continue;
            }
            std::lock_guard lock(folders_mutex_);
            for (const auto& [wd, folder] : folders_) {
                if (wd != event->wd) continue;
                paths.push_back(event->len > 0 ? folder + "/" + event->name : folder);
            }
        }
    }
    if (!paths.empty()) callback_(std::move(paths));
}

}  // namespace tarnel::platform
