#pragma once
// JSON text read once, noting a key given twice in one object, which Json would keep silently
// as the last of the two: a page's call that does so is refused, not half taken.
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace tarnel::util {

// The first key found twice in one object, and the top-level key whose value holds it (the key
// itself when the top-level object repeats it).
struct RepeatedKey {
    std::string member;
    std::string key;
};

// Json::parse of `text`, throwing what it throws; `repeated` is set when a key is found twice.
[[nodiscard]] Json parse_noting_repeated_key(std::string_view text, std::optional<RepeatedKey>& repeated);

}  // namespace tarnel::util
