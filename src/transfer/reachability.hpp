#pragma once
// Whether a job's files can be reached at all: false while a card or drive is unplugged.
#include <string>

namespace tarnel::transfer {

// The source's metadata can be read (links followed) and so can the destination's parent folder.
[[nodiscard]] bool paths_reachable(const std::string& source_path, const std::string& destination_path);

}  // namespace tarnel::transfer
