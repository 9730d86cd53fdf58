#pragma once
// Whose a file is. In a folder that others may write (a shared 0777 folder, or a sticky 1777 one)
// another local user can plant a file under any name and give it any mark, so neither says
// whose it is: a file is the program's user's own only when it belongs to the user and no one
// else may write it (see platform/file_writers.hpp: the write bit of the user's private group is
// his own; an access list's mask binds its named users and groups too). A file system that keeps
// no owners of its own (FAT, exFAT, NTFS through its usual drivers) shows every file as the
// mounting user's with the mount's mode: there the owner alone can tell.
#include <filesystem>

#include <sys/stat.h>

namespace tarnel::fileio {

// `st` is the status of the file open at `fd`, or of the file at `path`.
[[nodiscard]] bool is_users_own(int fd, const struct stat& st);
[[nodiscard]] bool is_users_own(const std::filesystem::path& path, const struct stat& st);

}  // namespace tarnel::fileio
