#include "fileio/delivered_mode.hpp"

#include <charconv>
#include <fstream>
#include <string>

namespace tarnel::fileio {

namespace {

// What most systems start a user with; the copies of earlier releases were never looser.
constexpr mode_t kUsualMask = 022;

}  // namespace

mode_t file_creation_mask() {
    // umask() can only be read by setting it, which would change it for every thread at once.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("Umask:")) continue;
        const auto digits = line.find_first_not_of(" \t", 6);
        if (digits == std::string::npos) break;
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(line.data() + digits, line.data() + line.size(), value, 8);
        if (ec != std::errc{}) break;
        return static_cast<mode_t>(value) & 0777;
    }
    return kUsualMask;
}

mode_t delivered_mode(mode_t source_mode, mode_t mask) {
    mode_t mode = 0666 & ~(mask & 0777);
    if ((source_mode & S_IRGRP) == 0) mode &= ~mode_t{S_IRGRP | S_IWGRP};
    if ((source_mode & S_IROTH) == 0) mode &= ~mode_t{S_IROTH | S_IWOTH};
    return mode;
}

void give_delivered_mode(int fd, mode_t delivered) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) == delivered) return;
    (void)::fchmod(fd, delivered);
}

void give_delivered_mode(int fd, mode_t delivered, mode_t current) {
    if ((current & 07777) != delivered) (void)::fchmod(fd, delivered);
}

}  // namespace tarnel::fileio
