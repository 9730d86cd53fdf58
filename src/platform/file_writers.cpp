#include "platform/file_writers.hpp"

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace tarnel::platform {

namespace {

constexpr const char* kAccessList = "system.posix_acl_access";

std::string users_name() {
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return {};
}

// Somebody else has `group` as his primary group, or the walk cannot tell. A user database
// that does not enumerate (LDAP, SSSD or winbind with enumeration off, their usual setting)
// walks past its users in silence: a walk that never met the program's own user did not see
// them all. The walk has one position for the whole process, so walks never overlap.
bool maybe_another_users_primary_group(gid_t group) {
    static std::mutex walking;
    std::lock_guard lock(walking);
    const uid_t me = ::geteuid();
    std::vector<char> buffer(16384);
    bool met_me = false;
    bool complete = false;
    bool found_other = false;
    ::setpwent();
    while (true) {
        passwd pw{};
        passwd* entry = nullptr;
        const int err = ::getpwent_r(&pw, buffer.data(), buffer.size(), &entry);
        if (err == ERANGE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (err != 0 || !entry) {
            complete = err == 0 || err == ENOENT;
            break;
        }
        if (entry->pw_uid == me) met_me = true;
        else if (entry->pw_gid == group) {
            found_other = true;
            break;
        }
    }
    ::endpwent();
    return found_other || !complete || !met_me;
}

// Only a list beyond what the mode bits say is kept under the attribute.
bool has_access_list(int read_result) {
    if (read_result >= 0) return true;
    return !(errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP);
}

bool group_bit_is_others(const struct stat& st, bool access_list) {
    if ((st.st_mode & S_IWGRP) == 0) return false;
    return access_list || !is_private_group(st.st_gid);
}

}  // namespace

bool is_private_group(gid_t group) {
    std::vector<char> buffer(16384);
    struct group entry {};
    struct group* found = nullptr;
    int err = 0;
    while ((err = ::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (err != 0 || !found) return false;
    const std::string me = users_name();
    for (char** member = found->gr_mem; member && *member; ++member)
        if (me.empty() || me != *member) return false;
    return !maybe_another_users_primary_group(group);
}

bool others_may_write(int fd, const struct stat& st) {
    if (st.st_mode & S_IWOTH) return true;
    if ((st.st_mode & S_IWGRP) == 0) return false;
    return group_bit_is_others(st, has_access_list(static_cast<int>(::fgetxattr(fd, kAccessList, nullptr, 0))));
}

bool others_may_write(const std::filesystem::path& path, const struct stat& st) {
    if (st.st_mode & S_IWOTH) return true;
    if ((st.st_mode & S_IWGRP) == 0) return false;
    return group_bit_is_others(st,
                               has_access_list(static_cast<int>(::lgetxattr(path.c_str(), kAccessList, nullptr, 0))));
}

}  // namespace tarnel::platform
