#include "fakes/other_user.hpp"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace tarnel::testing {

namespace fs = std::filesystem;

namespace {

// In a child just forked: ends it unless it is now the other user, with umask 0.
void become_other_user() {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherGid, kOtherGid, kOtherGid) != 0 ||
        ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0)
        ::_exit(2);
    ::umask(0);
}

}  // namespace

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

OtherUserProcess::OtherUserProcess(const std::function<void(const std::function<void()>& ready)>& act) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(pipe_fds[0]);
        become_other_user();
        const int out = pipe_fds[1];
        act([out] { (void)!::write(out, "r", 1); });
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    ready_fd_ = pipe_fds[0];
}

OtherUserProcess::~OtherUserProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (ready_fd_ >= 0) ::close(ready_fd_);
}

bool OtherUserProcess::wait_ready() {
    if (pid_ <= 0 || ready_fd_ < 0) return false;
    char c = 0;
    ssize_t n;
    while ((n = ::read(ready_fd_, &c, 1)) < 0 && errno == EINTR) {
    }
    return n == 1 && c == 'r';
}

bool plant_file(const fs::path& path, mode_t mode, const std::string& bytes, const std::string& attribute) {
    return as_other_user([&] {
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
        if (::stat(above.c_str(), &st) == 0) (void)::chmod(above.c_str(), (st.st_mode & 07777) | 0755);
        if (above == reachable_from || above == above.root_path()) break;
    }
    (void)::chmod(folder.c_str(), mode);
}

}  // namespace tarnel::testing
