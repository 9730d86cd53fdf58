#pragma once
// What the desktop and the headless shell share, so that pages and the tray behave alike in
// both: the per-launch key that guards page calls, the level and target of a page's log record, the check
// of the tray image, the JSON text pages receive and the content types of the pages' files.
#include <string>
#include <string_view>

#include "config/app_config.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace tarnel::platform {

// 32 random bytes in hex; ends the process when the system has no random bytes to give.
[[nodiscard]] std::string random_launch_key();
// Constant-time comparison, so a page cannot guess the key byte by byte.
[[nodiscard]] bool same_secret(std::string_view a, std::string_view b);

// A page's level: a number 1 (trace) to 5 (error) or a name; Info when neither.
[[nodiscard]] log::Level page_log_level(const Json& level);
// The target of a page's log line: "webview:" and the window, then "@" and the calling place the
// page names (`location`, a text) when it names one. The place is cut to one line of at most 200
// characters, so a page can neither forge a line of its own nor swell every line.
[[nodiscard]] std::string page_log_target(std::string_view window, const Json& location);

[[nodiscard]] Result<> check_tray_png(std::string_view png);

// JSON text for a page. Bytes that are not UTF-8 (a file name from a card, say) become U+FFFD
// instead of throwing on whichever thread is emitting.
[[nodiscard]] std::string page_json_text(const Json& value);

// The content type of an embedded page file, by its name.
[[nodiscard]] const char* page_content_type(std::string_view path);

// A `Link` header value that preloads the style sheets `html` links, in the page's own request
// mode, or empty when it links none. The browser asks for them when the page's answer arrives
// instead of once its parser reaches them, and the first paint waits for nothing else.
[[nodiscard]] std::string page_style_preloads(std::string_view html);

// The policy every page is served with, as a header (the pages carry it as a <meta> too).
inline constexpr const char* kPageContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

struct ShellCommandAnswer {
    bool ok = false;
    Json value;
};

// The updater's calls and the release of an update handle: answered by the program, later.
[[nodiscard]] bool is_updater_command(std::string_view command);

// A page's call of a shell command ("path:home_dir", "updater:check", ...), the same in both
// shells: refused unless the window's capability grants it.
[[nodiscard]] ShellCommandAnswer answer_shell_command(const config::Capability& capability, std::string_view window,
                                                      std::string_view command, const Json& args);

}  // namespace tarnel::platform
