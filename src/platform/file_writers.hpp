#pragma once
// Whether anyone but the program's user may write a file, as its mode and access list say. On
// desktop Linux each user has a private group (of his name, with no other member) and a mask of
// 002, so his own files are group-writable: that group's write bit is his alone. The group bits
// of a file with an access list are the list's mask, which binds its named users and groups as
// well: there the group's write bit may be anyone's.
#include <filesystem>

#include <sys/stat.h>
#include <sys/types.h>

namespace tarnel::platform {

// True when no user but the program's own belongs to the group: none in its member list, and
// none but him has it as his primary group. A group that cannot be looked up, or a user
// database that cannot be walked whole, leaves it not private.
[[nodiscard]] bool is_private_group(gid_t group);

// `st` is the status of the file open at `fd`, or of the file at `path` (not followed if a link).
[[nodiscard]] bool others_may_write(int fd, const struct stat& st);
[[nodiscard]] bool others_may_write(const std::filesystem::path& path, const struct stat& st);

}  // namespace tarnel::platform
