#pragma once
// Random (version 4) identifiers in hyphenated lower-case text, 36 characters.
#include <cstddef>
#include <string>
#include <vector>

namespace tarnel::util {

[[nodiscard]] std::string new_uuid_v4();
// `count` of them from one draw of random bytes, for the many rows of one batch.
[[nodiscard]] std::vector<std::string> new_uuids_v4(std::size_t count);

}  // namespace tarnel::util
