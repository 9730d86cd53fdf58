#pragma once
// Names that come from a cloud listing become local file-name components only through here:
// the result never holds a separator or NUL and is never empty, "." or "..".
#include <string>
#include <string_view>

namespace tarnel::util {

[[nodiscard]] std::string sanitize_file_name(std::string_view name);

// Full Unicode lower-case mapping (one character may become several); invalid UTF-8 bytes
// are kept as they are.
[[nodiscard]] std::string to_lower_full(std::string_view text);

}  // namespace tarnel::util
