#include "util/file_name.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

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

std::string to_lower_full(std::string_view text) {
    if (!is_valid_utf8(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString wide = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    wide.toLower(icu::Locale::getRoot());
    std::string out;
    wide.toUTF8String(out);
    return out;
}

}  // namespace tarnel::util
