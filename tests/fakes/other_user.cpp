#include "fakes/other_user.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace tarnel::testing {

namespace fs = std::filesystem;

bool as_other_user(const std::function<bool()>& act) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherGid, kOtherGid, kOtherGid) != 0 ||
            ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0)
            ::_exit(2);
        ::umask(0);
        ::_exit(act() ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
