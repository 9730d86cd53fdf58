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

namespace {

// An extension longer than this is no extension a program goes by, and keeping it whole would
// leave almost nothing of the stem.
constexpr std::size_t kLongestKeptExtension = 32;

// The longest prefix of `text` of at most `bytes` bytes that does not split a UTF-8 character.
std::string_view utf8_prefix(std::string_view text, std::size_t bytes) {
    if (text.size() <= bytes) return text;
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace

std::string fit_file_name(std::string_view name, std::size_t limit, std::string_view suffix) {
    const auto dot = name.rfind('.');
    std::string_view stem = name;
    std::string_view extension;
    if (dot != std::string_view::npos && dot != 0 && name.size() - dot <= kLongestKeptExtension &&
        name.size() - dot + suffix.size() < limit) {
        stem = name.substr(0, dot);
        extension = name.substr(dot);
    }
    if (stem.size() + suffix.size() + extension.size() <= limit)
        return std::string(stem) + std::string(suffix) + std::string(extension);
    const std::size_t room = limit > suffix.size() + extension.size() ? limit - suffix.size() - extension.size() : 0;
    std::string fitted(utf8_prefix(stem, room));
    // A stem cut to nothing still leaves a name that is not the extension alone.
    if (fitted.empty()) fitted = "_";
    return fitted + std::string(suffix) + std::string(extension);
}

}  // namespace tarnel::util
