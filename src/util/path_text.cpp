/*
 * Maps path bytes to text and back without loss. The forward direction copies valid UTF-8 and
 * escapes the bytes of ill-formed sequences. The reverse undoes the escapes, then runs the forward
 * direction on its result and accepts it if the same text comes out.
 */
#include "util/path_text.hpp"

#include "util/text.hpp"

namespace tarnel::util {

namespace {

// Lower-case digits are refused, because the encoder writes upper case and each path has one form.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string path_to_text(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() + 16);
    for_each_utf8_sequence(bytes, [&out](std::string_view sequence, bool well_formed) {
        if (well_formed) {
            out += sequence;
            return;
        }
        for (const char byte : sequence) {
            const auto b = static_cast<unsigned char>(byte);
            // The byte 0xFF becomes NUL, "F", "F": both 255 >> 4 and 255 & 15 are 15.
            out += '\0';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    });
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
        // Both digits must lie inside the text: a NUL and one digit alone have size 2, and 0 + 2
        // >= 2 refuses them.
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
