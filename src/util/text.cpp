/*
 * Walks UTF-8 with ICU's macros, and goes through ICU's UTF-16 strings where letters beyond ASCII
 * change case. Inputs are views that stay unchanged; results are new strings. The two Unicode case
 * functions share a shortcut: pure ASCII and invalid UTF-8 both go to ascii_lower. ICU counts in
 * int32_t, so a text given to the functions that use it must stay below 2^31 bytes.
 */
#include "util/text.hpp"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace tarnel::util {

bool is_valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        // Moves i past the sequence and makes c negative when it is ill-formed; overlong forms and
        // encoded surrogates count as ill-formed too.
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::string trim_white_space(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < length) {
        // Steps on a copy, so that `start` stays before the first character that is not white
        // space.
        int32_t next = start;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        start = next;
    }
    int32_t end = length;
    // Stops at `start`: in a text of white space alone `start` has reached the end, and the result
    // is empty.
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(s, 0, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return std::string(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

void for_each_utf8_sequence(std::string_view bytes,
                            const std::function<void(std::string_view sequence, bool well_formed)>& visit) {
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const int32_t length = static_cast<int32_t>(bytes.size());
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // The pieces joined in order are `bytes` again. They are views into it, so a visitor that
        // keeps one must copy it.
        visit(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)), c >= 0);
    }
}

std::string to_utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    for_each_utf8_sequence(bytes, [&out](std::string_view sequence, bool well_formed) {
        // The three bytes of U+FFFD stand for a whole ill-formed sequence, which may be longer
        // than one byte.
        if (well_formed) out += sequence;
        else out += "\xEF\xBF\xBD";
    });
    return out;
}

std::string ascii_lower(std::string_view text);

std::string to_lower_full(std::string_view text) {
    // ASCII (nearly every extension and card name) is its own full lower case in A-Z: a card of
    // 20,000 files should not pay for 20,000 Unicode conversions.
    const bool ascii = std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // The conversion below would turn invalid bytes into U+FFFD, and two different broken names
    // could come out equal; ASCII lowering leaves those bytes alone.
    if (ascii || !is_valid_utf8(text)) return ascii_lower(text);
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result the same on every system; Turkish rules would lower "I" to
    // a dotless letter.
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::string fold_name_case(std::string_view text) {
    const bool ascii = std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // For ASCII, upper case followed by folding ends in lower case, so the short way gives the
    // same result.
    if (ascii || !is_valid_utf8(text)) return ascii_lower(text);
    const icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::UnicodeString upper;
    for (int32_t i = 0; i < unicode.length();) {
        const UChar32 c = unicode.char32At(i);
        // Maps one character to one: "ς" becomes "Σ" here and "σ" in the folding, while "ß" stays
        // as it is until the folding makes it "ss".
        upper.append(u_toupper(c));
        // A character above U+FFFF takes two UTF-16 units; a step of one would land in its middle.
        i += U16_LENGTH(c);
    }
    upper.foldCase();
    std::string out;
    upper.toUTF8String(out);
    return out;
}

// Bytes from 0x80 up are not touched, so valid UTF-8 stays valid.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    // ASCII case does not change a length, so different sizes settle it.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string first_chars(std::string_view text, std::size_t count) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    // Counts characters, not bytes: one character of "éa" ends at byte 2. A shorter text comes
    // back whole.
    for (std::size_t taken = 0; taken < count && i < length; ++taken) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
    }
    return std::string(text.substr(0, static_cast<std::size_t>(i)));
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Going by bytes is enough, since no byte of a multi-byte UTF-8 character equals one of these
    // five. A second pass would escape the "&" of the first, so text goes through once.
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace tarnel::util
