#pragma once
// Names that come from a cloud listing become local file-name components only through here:
// the result never holds a separator or NUL and is never empty, "." or "..".
#include <string>
#include <string_view>

#include "util/text.hpp"   // to_lower_full, used beside it for name ordering

namespace tarnel::util {

[[nodiscard]] std::string sanitize_file_name(std::string_view name);

}  // namespace tarnel::util
