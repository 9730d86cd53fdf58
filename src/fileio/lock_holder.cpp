#include "fileio/lock_holder.hpp"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <sys/sysmacros.h>
#include <unistd.h>

namespace tarnel::fileio {

namespace {

// Whether process `pid` runs as `user` (its real user); false when it is gone or cannot be read.
bool runs_as(pid_t pid, uid_t user) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("Uid:")) continue;
        std::istringstream fields(line.substr(4));
        uid_t real = 0;
        return static_cast<bool>(fields >> real) && real == user;
    }
    return false;
}

// "MAJ:MIN:INODE", the device numbers in hexadecimal.
bool names_file(std::string_view text, const struct stat& file) {
    unsigned major_number = 0;
    unsigned minor_number = 0;
    unsigned long long inode = 0;
    const char* at = text.data();
    const char* end = text.data() + text.size();
    auto read = [&](auto& value, int base) {
        const auto [next, ec] = std::from_chars(at, end, value, base);
        if (ec != std::errc{}) return false;
        at = next;
        return true;
    };
    if (!read(major_number, 16) || at == end || *at++ != ':' || !read(minor_number, 16) || at == end || *at++ != ':' ||
        !read(inode, 10))
        return false;
    return makedev(major_number, minor_number) == file.st_dev && inode == file.st_ino;
}

}  // namespace

LockHolder flock_holder(const struct stat& file) {
    std::ifstream locks("/proc/locks");
    if (!locks) return LockHolder::OtherUser;
    const uid_t user = ::getuid();
    LockHolder holder = LockHolder::None;
    std::string line;
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 31126 fe:00:10953345 0 EOF"; a waiter's line has "->" after
        // its number and holds nothing.
        std::istringstream fields(line);
        std::string number, kind, mode, access, file_id;
        long pid = 0;
        if (!(fields >> number >> kind) || kind != "FLOCK") continue;
        if (!(fields >> mode >> access >> pid >> file_id) || !names_file(file_id, file)) continue;
        if (pid <= 0 || !runs_as(static_cast<pid_t>(pid), user)) return LockHolder::OtherUser;
        holder = LockHolder::OwnUser;
    }
    return holder;
}

}  // namespace tarnel::fileio
