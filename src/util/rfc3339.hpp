#pragma once
// RFC 3339 date-times as Drive sends them ("2024-05-01T10:20:30.123Z", "...+02:00").
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnel::util {

// Milliseconds since the Unix epoch, sub-millisecond digits cut; none for a text that is not an
// RFC 3339 date-time, an impossible date or time, or a moment before 1970.
[[nodiscard]] std::optional<std::uint64_t> parse_rfc3339_millis(std::string_view text);

}  // namespace tarnel::util
