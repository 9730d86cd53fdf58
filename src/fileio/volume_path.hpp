#pragma once
// Where a path leads when it names no volume by its text but reaches one through links of the
// user's own, outside the volumes root: ~/card -> /media/ana/CARD makes ~/card/DCIM/x.JPG a file
// of the card. Such a path is held to the card's rules from the point where it enters the root:
// the links met before it are the user's and are followed here; none below it is, and the
// caller resolves the rest from the root's folder with no link allowed, so the kernel has the
// last word on the card's part.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnel::fileio {

// The components below `volumes_root` of where `path` (absolute, or taken from the working
// folder) leads, its last component not followed; from the first link met below the root on,
// the rest of the path as it stands. Nothing when the path does not lead below the root.
[[nodiscard]] std::optional<std::vector<std::string>> reached_below_root(const std::string& path,
                                                                         const std::filesystem::path& volumes_root);

}  // namespace tarnel::fileio
