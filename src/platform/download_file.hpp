#pragma once
// Where a page's download lands: in the Downloads folder, under the name the page gave it made
// safe, or the next free numbered name ("report (2).json"). The file is created here, empty and
// exclusively, so no existing file is ever written over and two downloads never share a name.
#include <filesystem>
#include <string_view>

#include "util/error.hpp"

namespace tarnel::platform {

// Creates `folder` when missing. A failure names the folder or the file and the system's cause.
[[nodiscard]] Result<std::filesystem::path> claim_download_file(const std::filesystem::path& folder,
                                                                std::string_view suggested_name);

}  // namespace tarnel::platform
