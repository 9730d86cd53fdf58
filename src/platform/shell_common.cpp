/*
 * Gives the shells one set of rules for what passes between them and their pages: the launch key,
 * log records, JSON text, file headers and shell commands. The functions share no state and need
 * no order of calls. A shell command is answered by asking the window's capability first and
 * looking at the command's name second. Odd page input falls back to a default or a refusal, while
 * a failing random source ends the process.
 */
#include "platform/shell_common.hpp"

#include <cstdio>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "platform/paths.hpp"
#include "util/text.hpp"

namespace tarnel::platform {

std::string random_launch_key() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        std::fprintf(stderr, "no random bytes for the launch key\n");
        std::abort();
    }
    std::string hex;
    // Each byte gives two digits, zero-padded (0x0a becomes "0a"), so the key is always 64
    // characters long.
    for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
    return hex;
}

bool same_secret(std::string_view a, std::string_view b) {
    // The sizes must match before the bytes are compared, since CRYPTO_memcmp reads a.size() bytes
    // from both sides.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

log::Level page_log_level(const Json& level) {
    if (level.is_number_integer()) {
        const auto n = level.get<long long>();
        // Numbers outside the range are clamped: 0 and -3 give Trace, 9 gives Error. A fraction
        // such as 2.0 is not an integer here and ends at Info.
        return n <= 1 ? log::Level::Trace : n == 2 ? log::Level::Debug : n == 3 ? log::Level::Info
             : n == 4 ? log::Level::Warn : log::Level::Error;
    }
    if (level.is_string()) {
        const std::string& s = level.get_ref<const std::string&>();
        return s == "error" ? log::Level::Error : s == "warn" ? log::Level::Warn
             : s == "debug" ? log::Level::Debug : s == "trace" ? log::Level::Trace : log::Level::Info;
    }
    return log::Level::Info;
}

std::string page_log_target(std::string_view window, const Json& location) {
    std::string target = "webview:" + std::string(window);
    if (!location.is_string() || location.get_ref<const std::string&>().empty()) return target;
    // A parsed JSON text is valid UTF-8.
    std::string place = util::first_chars(location.get_ref<const std::string&>(), 200);
    // Runs after the cut and swaps one byte for one, so the length holds. Bytes of 0x80 and above
    // stay as they are, which keeps multi-byte characters whole.
    for (char& c : place)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return target + "@" + place;
}

Result<> check_tray_png(std::string_view png) {
    // Compares the eight-byte PNG signature alone; the image data behind it is not decoded here.
    if (png.size() < 8 || png.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8))
        return fail(AppError::shell("tray icon is not a PNG image"));
    return {};
}

std::string page_json_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

const char* page_content_type(std::string_view path) {
    // Suffixes are matched case-sensitively, so "logo.PNG" gets the fallback type at the end.
    if (path.ends_with(".html")) return "text/html; charset=utf-8";
    if (path.ends_with(".js") || path.ends_with(".mjs")) return "text/javascript; charset=utf-8";
    if (path.ends_with(".css")) return "text/css; charset=utf-8";
    if (path.ends_with(".json")) return "application/json";
    if (path.ends_with(".png")) return "image/png";
    if (path.ends_with(".svg")) return "image/svg+xml";
    if (path.ends_with(".woff2")) return "font/woff2";
    return "application/octet-stream";
}

std::string page_style_preloads(std::string_view html) {
    std::string links;
    // A plain text search, not an HTML parser: it finds lower-case tags with double-quoted
    // attributes. An unclosed tag ends the search, while an unsuitable one is just passed over.
    for (std::size_t at = html.find("<link "); at != std::string_view::npos; at = html.find("<link ", at + 1)) {
        const std::size_t end = html.find('>', at);
        if (end == std::string_view::npos) break;
        const std::string_view tag = html.substr(at, end - at);
        const std::size_t href = tag.find(" href=\"");
        if (tag.find(" rel=\"stylesheet\"") == std::string_view::npos || href == std::string_view::npos) continue;
        // 7 is the length of the searched text from its leading space to the opening quote. That
        // space keeps an attribute such as data-href from matching.
        const std::size_t from = href + 7;
        const std::size_t to = tag.find('"', from);
        if (to == std::string_view::npos) continue;
        // A URL that could end the header's own syntax is left to the parser.
        const std::string_view url = tag.substr(from, to - from);
        if (url.empty() || url.find_first_of("<>,; ") != std::string_view::npos) continue;
        if (!links.empty()) links += ", ";
        links += fmt::format("<{}>; rel=preload; as=style", url);
        // The preload must use the same request mode as the style sheet, or the browser cannot
        // reuse it and fetches the file twice.
        if (tag.find(" crossorigin") != std::string_view::npos) links += "; crossorigin";
    }
    return links;
}

bool is_updater_command(std::string_view command) {
    return command.starts_with("updater:") || command == "resources:close";
}

ShellCommandAnswer answer_shell_command(const config::Capability& capability, std::string_view window,
                                        std::string_view command, const Json& args) {
    // Comes before any look at the name, so a window without the grant gets the same refusal for
    // known and unknown commands.
    if (!capability.allows(window, command))
        return {false, Json(fmt::format("shell command {} is not allowed", command))};
    if (command == "path:home_dir") return {true, Json(home_folder().string())};
    // No update server is configured in this build: every updater call says so.
    if (command.starts_with("updater:")) return {false, Json("updater not configured")};
    if (command == "resources:close") {
        const auto rid = args.find("rid");
        // A missing rid is written as null; a rid of 7 gives "unknown resource 7".
        return {false, Json(fmt::format("unknown resource {}", rid == args.end() ? Json().dump() : rid->dump()))};
    }
    return {false, Json(fmt::format("shell command {} is not available", command))};
}

}  // namespace tarnel::platform
