#pragma once
// Percent-encoding as addresses need it: RFC 3986 for values we put into an address, and the
// form decoding (RFC 6749 answers in the query) for values that come back in one.
#include <optional>
#include <string>
#include <string_view>

namespace tarnel::util {

// Every byte outside A-Z a-z 0-9 - . _ ~ (and those in `keep`) as "%" and two upper-case hex digits.
[[nodiscard]] std::string percent_encode(std::string_view text, std::string_view keep = {});
// "+" is a blank and "%XX" the byte; none when an escape is malformed.
[[nodiscard]] std::optional<std::string> form_decode(std::string_view text);

}  // namespace tarnel::util
