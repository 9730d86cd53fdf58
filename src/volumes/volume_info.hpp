#pragma once
// One candidate volume as pages see it, with the camera-card guess.
#include <cstdint>
#include <string>

#include "util/json.hpp"

namespace tarnel::volumes {

struct VolumeInfo {
    std::string id;            // the mount point: the identity a volume is recognised by again
    std::string name;
    std::string mount_point;
    std::uint64_t total_space = 0;
    std::uint64_t available_space = 0;
    bool is_removable = false;
    bool is_read_only = false;
    bool is_sd_card = false;
};

[[nodiscard]] Json to_json(const VolumeInfo& volume);

}  // namespace tarnel::volumes
