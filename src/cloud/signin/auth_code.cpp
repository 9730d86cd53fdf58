/*
 * Gets the authorisation code from two kinds of input. Pasted text is searched loosely and its
 * code returned undecoded, whereas a callback query is split into pairs and decoded. Neither
 * function says why it found nothing.
 */
#include "cloud/signin/auth_code.hpp"

#include "util/percent.hpp"
#include "util/text.hpp"

namespace tarnel::cloud::signin {

std::optional<std::string> extract_auth_code(std::string_view text) {
    const std::string trimmed = util::trim_white_space(util::to_utf8_lossy(text));
    if (trimmed.empty()) return std::nullopt;
    const auto marker = trimmed.find("code=");
    if (marker == std::string::npos) {
        if (trimmed.starts_with("4/")) return trimmed;
        return std::nullopt;
    }
    // The 5 is the length of "code=": for "code=4/ab&scope=x" the rest is "4/ab&scope=x", and the
    // cut at "&" leaves "4/ab".
    const std::string_view rest = std::string_view(trimmed).substr(marker + 5);
    // Tried in this order, not by position: an "&" further on wins over an earlier blank.
    std::size_t end = std::string_view::npos;
    for (char stop : {'&', ' ', '\r', '\n'}) {
        end = rest.find(stop);
        if (end != std::string_view::npos) break;
    }
    const std::string_view code = rest.substr(0, end);
    if (code.empty()) return std::nullopt;
    return std::string(code);
}

std::optional<CallbackParams> parse_callback_query(std::string_view query) {
    CallbackParams params;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        auto key = util::form_decode(pair.substr(0, eq));
        // A key that cannot be decoded is skipped like an unknown one; a bad value under a wanted
        // key rejects the whole query.
        if (!key) continue;
        std::optional<std::string>* slot = nullptr;
        if (*key == "code") slot = &params.code;
        else if (*key == "state") slot = &params.state;
        else if (*key == "error") slot = &params.error;
        if (!slot) continue;
        if (*slot) return std::nullopt;   // twice: which one Google meant cannot be told
        // A wanted key without "=" is decoded as an empty value, so it counts as given and a
        // repeat is still a duplicate.
        auto value = util::form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        if (!value) return std::nullopt;
        *slot = std::move(*value);
    }
    return params;
}

}  // namespace tarnel::cloud::signin
