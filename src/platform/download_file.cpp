#include "platform/download_file.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/file_name.hpp"

namespace tarnel::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kNameLimit = 255;
// Past this many taken names something else is wrong with the folder.
constexpr unsigned kMostNumbers = 10'000;
// Names taken from under the save one after another: someone is at work against it.
constexpr unsigned kMostLostClaims = 5;

// One path component that stays visible in the folder: a leading dot would hide the file.
std::string visible_name(std::string_view suggested) {
    std::string name = util::sanitize_file_name(suggested.empty() ? std::string_view("download") : suggested);
    if (name.front() == '.') name.front() = '_';
    return util::fit_file_name(name, kNameLimit);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `name` in the folder is still the file open as `fd`; a link there is not.
bool name_holds(int folder, const std::string& name, int fd) {
    struct stat at {};
    struct stat held {};
    return ::fstatat(folder, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &held) == 0 &&
           S_ISREG(at.st_mode) && same_file(at, held);
}

// 0, or the error number of the first read or write that failed.
int copy_all(int source, int target) {
    char buffer[64 * 1024];
    for (off_t offset = 0;;) {
        const ssize_t got = ::pread(source, buffer, sizeof buffer, offset);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) return 0;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(target, buffer + done, static_cast<std::size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            done += put;
        }
        offset += got;
    }
}

}  // namespace

Result<DownloadFolder> DownloadFolder::open(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    // The folder itself is the user's choice, a link to another disk included; only what lies in it is not.
    UniqueFd fd(error ? -1 : ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return fail_runtime(fmt::format("Dosarul de descărcări {} nu poate fi folosit: {}", folder.string(),
                                        os_error_text(error ? error.value() : errno)));
    return DownloadFolder(folder, std::move(fd));
}

Result<fs::path> DownloadFolder::save(std::string_view suggested_name, int source,
                                      const std::function<void(const fs::path&)>& in_claimed_gap) const {
    const std::string name = visible_name(suggested_name);
    unsigned lost = 0;
    for (unsigned number = 1; number <= kMostNumbers; ++number) {
        const std::string candidate =
            number == 1 ? name : util::fit_file_name(name, kNameLimit, fmt::format(" ({})", number));
        const fs::path path = path_ / candidate;
        UniqueFd file(::openat(fd_.get(), candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!file) {
            if (errno == EEXIST) continue;
            return fail_runtime(fmt::format("Fișierul {} nu poate fi creat: {}", path.string(), os_error_text(errno)));
        }
        if (in_claimed_gap) in_claimed_gap(path);
        int failure = copy_all(source, file.get());
        if (!failure && ::fsync(file.get()) != 0) failure = errno;
        const bool held = name_holds(fd_.get(), candidate, file.get());
        if (failure) {
            // Half a file is no download; the name goes only while it is still ours.
            if (held) ::unlinkat(fd_.get(), candidate.c_str(), 0);
            return fail_runtime(fmt::format("Fișierul {} nu poate fi scris: {}", path.string(), os_error_text(failure)));
        }
        if (::close(file.release()) != 0)
            return fail_runtime(fmt::format("Fișierul {} nu poate fi scris: {}", path.string(), os_error_text(errno)));
        if (held) return path;
        if (++lost == kMostLostClaims)
            return fail_runtime(fmt::format("Fișierul {} a fost înlocuit de altcineva în timp ce era salvat", path.string()));
    }
    return fail_runtime(fmt::format("Niciun nume liber pentru {} în {}", name, path_.string()));
}

}  // namespace tarnel::platform
