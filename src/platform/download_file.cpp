#include "platform/download_file.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/file_name.hpp"

namespace tarnel::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kNameLimit = 255;
// Past this many taken names something else is wrong with the folder.
constexpr unsigned kMostNumbers = 10'000;

// One path component that stays visible in the folder: a leading dot would hide the file.
std::string visible_name(std::string_view suggested) {
    std::string name = util::sanitize_file_name(suggested.empty() ? std::string_view("download") : suggested);
    if (name.front() == '.') name.front() = '_';
    return util::fit_file_name(name, kNameLimit);
}

}  // namespace

Result<fs::path> claim_download_file(const fs::path& folder, std::string_view suggested_name) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error || !fs::is_directory(folder))
        return fail_runtime(fmt::format("Dosarul de descărcări {} nu poate fi folosit: {}", folder.string(),
                                        error ? os_error_text(error.value()) : os_error_text(ENOTDIR)));
    const std::string name = visible_name(suggested_name);
    for (unsigned number = 1; number <= kMostNumbers; ++number) {
        const fs::path candidate =
            folder / (number == 1 ? name : util::fit_file_name(name, kNameLimit, fmt::format(" ({})", number)));
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        if (errno != EEXIST)
            return fail_runtime(fmt::format("Fișierul {} nu poate fi creat: {}", candidate.string(), os_error_text(errno)));
    }
    return fail_runtime(fmt::format("Niciun nume liber pentru {} în {}", name, folder.string()));
}

}  // namespace tarnel::platform
