#pragma once
// Media recognised by file extension alone, with the scanner's own three sets (they differ
// from the table that transfer jobs use).
#include <optional>
#include <string>
#include <string_view>

#include "scanner/media_file.hpp"

namespace tarnel::scanner {

// The text after the last "." of a file name; none without a ".", when the only "." leads
// the name, or when the text is not valid UTF-8.
[[nodiscard]] std::optional<std::string> file_extension(std::string_view name);

// Looked up in the video, then photo, then audio set; `extension` must be lower case.
[[nodiscard]] std::optional<MediaType> media_type_for_extension(std::string_view extension);

}  // namespace tarnel::scanner
