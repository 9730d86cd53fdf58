#pragma once
// Unicode text helpers (ICU): validity and White_Space trimming as the specified rules use them.
#include <string>
#include <string_view>

namespace tarnel::util {

[[nodiscard]] bool is_valid_utf8(std::string_view text);
// Removes leading and trailing Unicode White_Space; the text must be valid UTF-8.
[[nodiscard]] std::string trim_white_space(std::string_view text);

}  // namespace tarnel::util
