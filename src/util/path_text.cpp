#include "util/path_text.hpp"

#include <unicode/utf8.h>

#include "util/text.hpp"

namespace tarnel::util {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string path_to_text(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const int32_t length = static_cast<int32_t>(bytes.size());
    std::string out;
    out.reserve(bytes.size() + 16);
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c >= 0) {
            out.append(bytes.data() + start, static_cast<std::size_t>(i - start));
            continue;
        }
        for (int32_t k = start; k < i; ++k) {
            out += '\0';
            out += kHex[s[k] >> 4];
            out += kHex[s[k] & 15];
        }
    }
    return out;
}

std::optional<std::string> path_from_text(std::string_view text) {
    if (text.find('\0') == std::string_view::npos) return std::string(text);
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\0') {
            bytes += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hex_digit(text[i + 1]);
        const int low = hex_digit(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // One form for each path: an escaped byte that UTF-8 would have carried is refused.
    if (path_to_text(bytes) != text) return std::nullopt;
    return bytes;
}

}  // namespace tarnel::util
