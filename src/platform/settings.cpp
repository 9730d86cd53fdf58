/*
 * Gathers the command line and the environment into one Settings value. The env helper keeps an
 * unset variable apart from an empty one; read_settings then keeps that difference in an optional,
 * flattens it to an empty string, or leaves the field's default when the variable is unset.
 */
#include "platform/settings.hpp"

#include <charconv>
#include <cstdlib>

namespace tarnel::platform {

namespace {
std::optional<std::string> env(const char* name) {
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
}
}  // namespace

Settings read_settings(int argc, char** argv) {
    Settings s;
    for (int i = 0; i < argc; ++i) s.argv.emplace_back(argv[i]);
    s.dev_windows = env("TARNEL_DEV_WINDOWS");
    s.shell = env("TARNEL_SHELL").value_or("");
    if (auto port = env("TARNEL_BRIDGE_PORT")) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
        // The whole text must be a number in range: "8080" is taken, while "80a", "70000" and an
        // empty value leave the port at 0.
        if (ec == std::errc() && end == port->data() + port->size() && value <= 65535)
            s.bridge_port = static_cast<std::uint16_t>(value);
    }
    s.bridge_token = env("TARNEL_BRIDGE_TOKEN").value_or("");
    s.volumes_root = env("TARNEL_VOLUMES_ROOT");
    if (auto v = env("TARNEL_DRIVE_API_BASE")) s.drive_api_base = *v;
    if (auto v = env("TARNEL_OAUTH_AUTH_URL")) s.oauth_auth_url = *v;
    if (auto v = env("TARNEL_OAUTH_TOKEN_URL")) s.oauth_token_url = *v;
    s.default_client_id = env("DEFAULT_GOOGLE_CLIENT_ID").value_or("");
    s.default_client_secret = env("DEFAULT_GOOGLE_CLIENT_SECRET").value_or("");
    s.cloud_console_url = env("TARNEL_CLOUD_CONSOLE_URL").value_or("");
    s.page_probe = env("TARNEL_PAGE_PROBE").value_or("");
    s.download_claim_gap = env("TARNEL_DOWNLOAD_CLAIM_GAP").value_or("");
    if (auto hosts = env("TARNEL_THUMBNAIL_HOSTS")) {
        // Created before parsing, so a variable that is set but names no host gives an empty list,
        // not the unset state.
        s.thumbnail_hosts.emplace();
        std::size_t start = 0;
        // For "a, b," the pieces are "a", " b" trimmed to "b", and an empty one that is skipped.
        // Start is then 5, equal to the size, and moves to 6, which ends the loop.
        while (start <= hosts->size()) {
            auto comma = hosts->find(',', start);
            if (comma == std::string::npos) comma = hosts->size();
            std::string host = hosts->substr(start, comma - start);
            while (!host.empty() && host.front() == ' ') host.erase(host.begin());
            while (!host.empty() && host.back() == ' ') host.pop_back();
            if (!host.empty()) s.thumbnail_hosts->push_back(std::move(host));
            start = comma + 1;
        }
    }
    auto display = env("DISPLAY");
    auto wayland = env("WAYLAND_DISPLAY");
    s.has_display = (display && !display->empty()) || (wayland && !wayland->empty());
    return s;
}

}  // namespace tarnel::platform
