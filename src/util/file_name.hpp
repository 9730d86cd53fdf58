#pragma once
// Names that come from a cloud listing become local file-name components only through here:
// the result never holds a separator or NUL and is never empty, "." or "..".
#include <string>
#include <string_view>

#include "util/text.hpp"   // to_lower_full, used beside it for name ordering

namespace tarnel::util {

[[nodiscard]] std::string sanitize_file_name(std::string_view name);

// `name` with `suffix` (" (2)") before its extension, cut to at most `limit` bytes at a
// character boundary: the end of the stem goes first, so the extension and the suffix stay.
// A leading dot starts no extension, and one too long to keep is cut with the rest.
[[nodiscard]] std::string fit_file_name(std::string_view name, std::size_t limit, std::string_view suffix = {});

}  // namespace tarnel::util
