#pragma once
// The system's limits on a path: a destination over them can never be made, so it is refused
// before a batch starts instead of being waited for like a drive that is not there.
#include <optional>
#include <string>

namespace tarnel::fileio {

// The refusal for a destination file path whose length, or a name of which, passes the limits
// (the system's PATH_MAX, and `name_limit`, the folder's longest name); none when it fits.
// `part_path` is where the copy is made first, which must fit too.
[[nodiscard]] std::optional<std::string> over_path_limits(const std::string& destination_path,
                                                          const std::string& part_path, long name_limit);

}  // namespace tarnel::fileio
