#pragma once
// What the loopback listener answers the browser: the success page for an accepted code, and
// short error pages in the same look for everything else. Nothing of the request is echoed.
// The account's e-mail, which Drive tells, is shown escaped, so the user sees whose Drive was
// connected.
#include <optional>
#include <string>
#include <string_view>

namespace tarnel::cloud::signin {

[[nodiscard]] std::string oauth_success_page(const std::optional<std::string>& account_email = std::nullopt);
// A page saying that nothing was connected, with its heading and one paragraph.
[[nodiscard]] std::string oauth_error_page(std::string_view heading, std::string_view message);

// The whole HTTP/1.1 reply: status line, Content-Type, Content-Length, Connection: close, page.
[[nodiscard]] std::string callback_reply(int status, std::string_view page);

}  // namespace tarnel::cloud::signin
