#pragma once
// A folder that no one but the program's user (and root) can change under the program's hands.
// A tool that is handed a path looks it up again when it runs: if another local user may rename or
// replace any folder on the way, he can turn the folder into a file between the check and the
// tool's own look (a ".desktop" file, which the desktop's opener starts as a program). A path whose
// every folder, from the root down, belongs to the user or to root and may be written by no one
// else (a sticky folder such as /tmp excepted: there no one may move what is not his) stays what
// it was when it was checked.
#include <filesystem>
#include <optional>

namespace tarnel::platform {

// The folder's path with its links resolved, when it is such a folder; nothing otherwise (not a
// folder, not reachable, or a folder on the way that someone else owns or may write).
[[nodiscard]] std::optional<std::filesystem::path> unchangeable_folder(const std::filesystem::path& folder);

}  // namespace tarnel::platform
