#pragma once
// Finding the authorisation code in what reaches us: a text the user pastes (a bare code or a
// callback address), and the query of the callback request that the browser sends.
#include <optional>
#include <string>
#include <string_view>

namespace tarnel::cloud::signin {

// After trimming: what follows the first "code=", up to the first "&" after it, else the first
// blank, carriage return or line feed; without "code=", the whole text when it begins with "4/".
// The code is taken as written, escapes included.
[[nodiscard]] std::optional<std::string> extract_auth_code(std::string_view text);

// The parameters of an authorisation answer that matter, percent-decoded.
struct CallbackParams {
    std::optional<std::string> code;
    std::optional<std::string> state;
    std::optional<std::string> error;
};

// None when one of them is given twice or is malformed; other parameters are skipped.
[[nodiscard]] std::optional<CallbackParams> parse_callback_query(std::string_view query);

}  // namespace tarnel::cloud::signin
