#pragma once
// One file or folder of a cloud listing, as every provider answers it and the front end reads it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace tarnel::drive {

struct CloudEntry {
    std::string path;
    std::string name;
    bool is_dir = false;
    std::uint64_t size = 0;
    std::uint64_t modified_at_ms = 0;
    std::optional<std::string> mime_type;
    std::optional<std::string> hash;
    std::optional<std::string> hash_type;
    std::optional<std::string> thumbnail_url;
    std::optional<std::string> id;
};

// All ten keys, in the order the front end expects, null for an absent value.
[[nodiscard]] Json to_json(const CloudEntry& entry);
[[nodiscard]] Json to_json(const std::vector<CloudEntry>& entries);

}  // namespace tarnel::drive
