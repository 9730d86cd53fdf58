#pragma once
// Unicode text helpers (ICU): UTF-8 validity, White_Space trimming, case mapping and character
// counts, for names from the system and text that users paste.
#include <functional>
#include <string>
#include <string_view>

namespace tarnel::util {

[[nodiscard]] bool is_valid_utf8(std::string_view text);
// Removes leading and trailing Unicode White_Space; the text must be valid UTF-8.
[[nodiscard]] std::string trim_white_space(std::string_view text);
// Bytes from outside (file names, mount points, tool output, answers from a server) as UTF-8,
// every invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string to_utf8_lossy(std::string_view bytes);
// Calls `visit` for each UTF-8 sequence of `bytes` in order, as ICU splits them: a well-formed
// character, or the bytes of one ill-formed sequence.
void for_each_utf8_sequence(std::string_view bytes,
                            const std::function<void(std::string_view sequence, bool well_formed)>& visit);
// Full Unicode lower-case mapping (root locale; one letter may become several); invalid UTF-8
// is lowered in ASCII only.
[[nodiscard]] std::string to_lower_full(std::string_view text);
// A name as a file system that finds names in any case compares it: each character to its simple
// upper case (what exFAT's and NTFS's up-case tables hold: "σ", "ς" and "Σ" are one letter there,
// though lower-casing keeps "ς" apart), then fully case-folded (casefold ext4 and f2fs: "ß" is
// "ss"). Two names one drive takes for one may be told apart by none of them; two names that
// differ only on some other drive are seldom apart here, which costs a number, never a file.
// Invalid UTF-8 is folded in ASCII only.
[[nodiscard]] std::string fold_name_case(std::string_view text);
// A-Z only, the rest unchanged.
[[nodiscard]] std::string ascii_lower(std::string_view text);
[[nodiscard]] bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
// The first `count` characters (Unicode scalar values) of valid UTF-8 text.
[[nodiscard]] std::string first_chars(std::string_view text, std::size_t count);
// The text safe inside HTML content and quoted attribute values: & < > " ' as references.
[[nodiscard]] std::string html_escape(std::string_view text);

}  // namespace tarnel::util
