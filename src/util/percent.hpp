#pragma once
// Percent-encoding as addresses need it: RFC 3986 for values we put into an address, and the
// decoding of values that come back in one: a path, or the form of a query (RFC 6749 answers).
#include <optional>
#include <string>
#include <string_view>

namespace tarnel::util {

// Every byte outside A-Z a-z 0-9 - . _ ~ (and those in `keep`) as "%" and two upper-case hex digits.
[[nodiscard]] std::string percent_encode(std::string_view text, std::string_view keep = {});
// "%XX" the byte and every other byte as it is ("+" too); none when an escape is malformed.
[[nodiscard]] std::optional<std::string> percent_decode(std::string_view text);
// As percent_decode, with "+" a blank.
[[nodiscard]] std::optional<std::string> form_decode(std::string_view text);

}  // namespace tarnel::util
