#pragma once
// One JSON type for the whole program: objects keep their keys in insertion order, because
// the pages and the stored credentials read their keys in a fixed order.
#include <nlohmann/json.hpp>

namespace tarnel {
using Json = nlohmann::ordered_json;
}
