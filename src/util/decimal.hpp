#pragma once
// Reading the byte counts that Drive sends as text (sizes, confirmed ranges): an optional "+",
// then digits only, without overflow. Anything else is not a number.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnel::util {

[[nodiscard]] std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

}  // namespace tarnel::util
