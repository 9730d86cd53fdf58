#include "fileio/free_name.hpp"

#include "fileio/attempt_files.hpp"

namespace tarnel::fileio {

std::string numbered_name(const std::string& name, unsigned number, std::size_t name_limit) {
    const std::string suffix = " (" + std::to_string(number) + ")";
    std::size_t stem = name.size();
    if (!is_part_name(name)) {
        const auto dot = name.rfind('.');
        if (dot != std::string::npos && dot != 0) stem = dot;
    }
    const std::size_t fixed = suffix.size() + (name.size() - stem);
    std::size_t keep = stem;
    if (keep + fixed > name_limit) {
        keep = name_limit > fixed ? name_limit - fixed : 0;
        // Back to the first byte of a UTF-8 character.
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    }
    return name.substr(0, keep) + suffix + name.substr(stem);
}

std::string delivery_path(const std::string& path, unsigned number, std::size_t name_limit) {
    const auto slash = path.rfind('/');
    const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
    const std::string name = path.substr(name_at);
    if (number <= 1 && !is_part_name(name)) return path;
    return path.substr(0, name_at) + numbered_name(name, number, name_limit);
}

}  // namespace tarnel::fileio
