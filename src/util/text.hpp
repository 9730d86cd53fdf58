#pragma once
// Unicode text helpers (ICU): validity and White_Space trimming as the specified rules use them.
#include <string>
#include <string_view>

namespace tarnel::util {

[[nodiscard]] bool is_valid_utf8(std::string_view text);
// Removes leading and trailing Unicode White_Space; the text must be valid UTF-8.
[[nodiscard]] std::string trim_white_space(std::string_view text);

}  // namespace tarnel::util

namespace tarnel::util {

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);
// The first `count` characters (Unicode scalar values) of valid UTF-8 text.
[[nodiscard]] std::string first_chars(std::string_view text, std::size_t count);

}  // namespace tarnel::util
