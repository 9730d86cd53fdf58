#include "util/file_name.hpp"

#include "util/text.hpp"

namespace tarnel::util {

std::string sanitize_file_name(std::string_view name) {
    std::string replaced(name);
    for (char& c : replaced)
        if (c == '\0' || c == '/' || c == '\\') c = '_';
    std::string trimmed = is_valid_utf8(replaced) ? trim_white_space(replaced) : replaced;
    if (trimmed.empty() || trimmed == "." || trimmed == "..") return "_";
    return trimmed;
}

}  // namespace tarnel::util
