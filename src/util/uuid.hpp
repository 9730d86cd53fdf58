#pragma once
// Random (version 4) identifiers in hyphenated lower-case text, 36 characters.
#include <string>

namespace tarnel::util {

[[nodiscard]] std::string new_uuid_v4();

}  // namespace tarnel::util
