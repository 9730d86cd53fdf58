/*
 * Lets a test running as root act as a second user. The identity change is final for a process, so
 * it happens in a forked child. as_other_user runs one action and waits for its yes or no, while
 * OtherUserProcess keeps its child alive and reads the lines it sends with tell through a pipe.
 * The locking functions take that pipe's descriptor, and the plant functions use the short form.
 */
#include "fakes/other_user.hpp"

#include <cerrno>
#include <csignal>
#include <utility>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "fileio/attempt_files.hpp"

namespace tarnel::testing {

namespace fs = std::filesystem;

namespace {

// In a child just forked: ends it unless it is now the other user, with umask 0.
void become_other_user() {
    // The user id goes last, because without root the process could no longer change its groups.
    // Setting real, effective and saved ids leaves no way back.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherGid, kOtherGid, kOtherGid) != 0 ||
        ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0)
        ::_exit(2);
    ::umask(0);
}

}  // namespace

// False also covers a failed fork, a failed identity change and a child killed by a signal. The
// child leaves through _exit, so the test program's exit handlers do not run twice.
bool as_other_user(const std::function<bool()>& act) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        become_other_user();
        ::_exit(act() ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

OtherUserProcess::OtherUserProcess(const std::function<void(int report)>& act) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(fds[0]);
        become_other_user();
        // The child stays alive after this, so files and locks it took remain held until the
        // destructor kills it.
        act(fds[1]);
        while (true) ::pause();
    }
    ::close(fds[1]);
    // The parent has closed its write end, so reading reports the end once the child is gone.
    report_ = fds[0];
}

OtherUserProcess::~OtherUserProcess() {
    // A failed fork leaves -1 here, and kill with -1 would signal every process it can reach.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (report_ >= 0) ::close(report_);
}

// Blocks until a full line is there. If a read brings "locked\nwat", "locked" is returned and
// "wat" waits in pending_. At the end of the pipe the unfinished rest is returned, then empty
// strings.
std::string OtherUserProcess::next_line() {
    while (true) {
        if (const auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        char buffer[256];
        const ssize_t n = report_ < 0 ? 0 : ::read(report_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::exchange(pending_, std::string());
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string OtherUserProcess::told_so_far() {
    if (report_ >= 0) {
        // Non-blocking for a moment, so that an empty pipe ends the loop; the old flags are
        // restored for next_line.
        const int flags = ::fcntl(report_, F_GETFL);
        (void)::fcntl(report_, F_SETFL, flags | O_NONBLOCK);
        char buffer[256];
        ssize_t n = 0;
        while ((n = ::read(report_, buffer, sizeof buffer)) > 0) pending_.append(buffer, static_cast<std::size_t>(n));
        (void)::fcntl(report_, F_SETFL, flags);
    }
    return std::exchange(pending_, std::string());
}

void tell(int report, const std::string& line) {
    const std::string text = line + "\n";
    (void)!::write(report, text.data(), text.size());
}

void lock_file(const fs::path& path, int report) {
    // Left open on purpose, since closing it would release the lock.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    tell(report, fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? "locked" : "refused");
}

void lock_each_new_temporary_file(const fs::path& folder, int report) {
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, folder.c_str(), IN_CREATE) < 0) return;
    // Sent once the watch is in place; files created before it would be missed.
    tell(report, "watching");
    alignas(inotify_event) char buffer[4096];
    while (true) {
        const ssize_t n = ::read(watch, buffer, sizeof buffer);
        if (n <= 0) return;
        for (char* at = buffer; at < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            // Records vary in length with the name, and one read can bring several. Stepping on
            // before the checks lets `continue` skip a record.
            at += sizeof(inotify_event) + event->len;
            if (event->len == 0 || !fileio::is_part_name(event->name)) continue;
            // Kept open, and locked when he can.
            const int fd = ::open((folder / event->name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            if (fd < 0) continue;
            (void)::flock(fd, LOCK_EX | LOCK_NB);
            tell(report, std::string("opened ") + event->name);
        }
    }
}

bool plant_file(const fs::path& path, mode_t mode, const std::string& bytes, const std::string& attribute) {
    return as_other_user([&] {
        // O_EXCL refuses a path that already exists, and with umask 0 the mode applies as given.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0) return false;
        bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        if (!attribute.empty()) ok = ok && ::fsetxattr(fd, attribute.c_str(), "1", 1, 0) == 0;
        return ::close(fd) == 0 && ok;
    });
}

bool plant_link(const fs::path& link, const fs::path& target) {
    return as_other_user([&] { return ::symlink(target.c_str(), link.c_str()) == 0; });
}

void make_shared_folder(const fs::path& folder, const fs::path& reachable_from, mode_t mode) {
    fs::create_directories(folder);
    for (fs::path above = folder.parent_path(); !above.empty(); above = above.parent_path()) {
        struct stat st {};
        // Adds bits without taking any away: 0700 becomes 0755 and 01777 stays as it is.
        if (::stat(above.c_str(), &st) == 0) (void)::chmod(above.c_str(), (st.st_mode & 07777) | 0755);
        if (above == reachable_from || above == above.root_path()) break;
    }
    (void)::chmod(folder.c_str(), mode);
}

}  // namespace tarnel::testing
