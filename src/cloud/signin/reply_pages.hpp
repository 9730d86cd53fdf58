#pragma once
// What the loopback listener answers the browser: the success page for an accepted code, and
// short error pages in the same look for everything else. Nothing of the request is echoed.
#include <string>
#include <string_view>

namespace tarnel::cloud::signin {

[[nodiscard]] const std::string& oauth_success_page();
// A page saying that nothing was connected, with its heading and one paragraph.
[[nodiscard]] std::string oauth_error_page(std::string_view heading, std::string_view message);

// The whole HTTP/1.1 reply: status line, Content-Type, Content-Length, Connection: close, page.
[[nodiscard]] std::string callback_reply(int status, std::string_view page);

}  // namespace tarnel::cloud::signin
