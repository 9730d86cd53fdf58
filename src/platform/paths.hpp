#pragma once
// Where the application keeps its files: under HOME as the system defines them
// (Library/Application Support, Library/Logs, Library/Caches, each named by the identifier).
#include <filesystem>
#include <string_view>
#include <string>

#include "util/error.hpp"

namespace tarnel::platform {

inline constexpr const char* kIdentifier = "com.quorvel.tarnel";

// HOME taken as raw bytes; an unset or empty HOME falls back to the password database, then to
// "/tmp".
[[nodiscard]] std::filesystem::path home_folder();
// A relative HOME would put the history and the log under whatever folder the program was
// started in: refused, with its value.
[[nodiscard]] Result<> check_home();
[[nodiscard]] std::filesystem::path app_support_folder();
[[nodiscard]] std::filesystem::path log_folder();
[[nodiscard]] std::filesystem::path cache_folder();

// Creates `folder` and its missing parents, `trusted_root` among them. The program's own folders
// (the one named by its identifier and those below it) are made 0700, and an existing one of the
// user's that others may read or write is narrowed to 0700; a folder above them (~/Library,
// Application Support, Caches, Logs) is the user's, used by other programs as well: one missing is
// made 0755 before the umask, and one there keeps its mode. A folder of the chain below
// `trusted_root` that belongs to someone else is refused.
// Under the user's own home a folder of the chain may be a symbolic link to a folder the user
// owns (a Library moved to another disk); below any other root (the shared /tmp above all) a
// symbolic link is refused too, so nothing of ours is written where another user can reach it.
// With a `context`, a failure reads that context followed by the system's own text for it (a file
// in the way is "Not a directory"); the refusals of links and other owners keep their words.
[[nodiscard]] Result<> ensure_private_folder(const std::filesystem::path& folder,
                                             const std::filesystem::path& trusted_root,
                                             std::string_view context = {});

}  // namespace tarnel::platform
