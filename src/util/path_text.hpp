#pragma once
// Local paths as the pages carry them. A Linux name is bytes, and a card written elsewhere can
// hold names that are not UTF-8, which JSON text cannot carry as they are. Such a path travels
// with each byte of an invalid sequence written as a NUL and two upper-case hex digits: no path
// on the system holds a NUL, so the form never names another file, and a UTF-8 path is its own
// form, unchanged.
#include <optional>
#include <string>
#include <string_view>

namespace tarnel::util {

[[nodiscard]] std::string path_to_text(std::string_view bytes);
// The exact bytes again; none for a text that no path gives (a stray NUL, an escape of a byte
// that needs none).
[[nodiscard]] std::optional<std::string> path_from_text(std::string_view text);

}  // namespace tarnel::util
