#include "fileio/free_name.hpp"

#include <string_view>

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

NameInSeries series_of(const std::string& name) {
    if (is_part_name(name)) return {name, 1};
    const auto dot = name.rfind('.');
    const std::size_t stem_end = dot != std::string::npos && dot != 0 ? dot : name.size();
    const std::string_view stem(name.data(), stem_end);
    const auto open = stem.rfind(" (");
    if (!stem.ends_with(')') || open == std::string_view::npos || open == 0) return {name, 1};
    const std::string_view digits = stem.substr(open + 2, stem.size() - open - 3);
    // Nine digits at most: the number fits, and no folder holds more of one name.
    if (digits.empty() || digits.size() > 9 || digits.front() == '0' ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
        return {name, 1};
    const auto number = static_cast<unsigned>(std::stoul(std::string(digits)));
    std::string base = name.substr(0, open) + name.substr(stem_end);
    // Only what numbering makes: "(1)" and a name the number did not come from stay themselves.
    if (number < 2 || numbered_name(base, number) != name) return {name, 1};
    return {std::move(base), number};
}

std::string delivery_path(const std::string& path, unsigned number, std::size_t name_limit) {
    const auto slash = path.rfind('/');
    const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
    const std::string name = path.substr(name_at);
    if (number <= 1 && !is_part_name(name)) return path;
    return path.substr(0, name_at) + numbered_name(name, number, name_limit);
}

}  // namespace tarnel::fileio
