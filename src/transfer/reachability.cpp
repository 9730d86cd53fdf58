#include "transfer/reachability.hpp"

#include <filesystem>

#include <sys/stat.h>

namespace tarnel::transfer {

bool paths_reachable(const std::string& source_path, const std::string& destination_path) {
    struct stat st {};
    if (::stat(source_path.c_str(), &st) != 0) return false;
    const auto parent = std::filesystem::path(destination_path).parent_path();
    return parent.empty() || ::stat(parent.c_str(), &st) == 0;
}

}  // namespace tarnel::transfer
