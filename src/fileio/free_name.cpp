#include "fileio/free_name.hpp"

#include "fileio/attempt_files.hpp"

namespace tarnel::fileio {

std::string numbered_name(const std::string& name, unsigned number) {
    const std::string suffix = " (" + std::to_string(number) + ")";
    if (is_part_name(name)) return name + suffix;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name + suffix;
    return name.substr(0, dot) + suffix + name.substr(dot);
}

std::string delivery_path(const std::string& path, unsigned number) {
    const auto slash = path.rfind('/');
    const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
    const std::string name = path.substr(name_at);
    if (number <= 1 && !is_part_name(name)) return path;
    return path.substr(0, name_at) + numbered_name(name, number);
}

}  // namespace tarnel::fileio
