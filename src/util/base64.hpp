#pragma once
// Standard Base64 (RFC 4648 section 4, padded), for the data URLs that pages show as images and
// the keys and signatures of updates, and the URL-safe form without padding (section 5) for
// values that travel in addresses.
#include <optional>
#include <string>
#include <string_view>

namespace tarnel::util {

[[nodiscard]] std::string base64_encode(std::string_view bytes);
[[nodiscard]] std::string base64url_encode(std::string_view bytes);
// Strict: padded groups of four, no white space; nothing for any other text.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

}  // namespace tarnel::util
