#pragma once
// The environment, read once at start. Everything that tests or a deployment may point
// elsewhere is here, so no other module reads the environment.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnel::platform {

struct Settings {
    std::vector<std::string> argv;            // for relaunching with the same arguments
    std::optional<std::string> dev_windows;   // TARNEL_DEV_WINDOWS, raw bytes
    std::string shell;                        // TARNEL_SHELL: "headless" forces the headless shell
    std::uint16_t bridge_port = 0;            // TARNEL_BRIDGE_PORT, 0 = any free port
    std::string bridge_token;                 // TARNEL_BRIDGE_TOKEN, else random
    std::optional<std::string> volumes_root;  // TARNEL_VOLUMES_ROOT
    // Not from the environment: tests point it at an fstab of their own.
    std::string fstab_path = "/etc/fstab";
    std::string drive_api_base = "https://www.googleapis.com";
    std::string oauth_auth_url = "https://accounts.google.com/o/oauth2/v2/auth";
    std::string oauth_token_url = "https://oauth2.googleapis.com/token";
    std::string default_client_id;            // DEFAULT_GOOGLE_CLIENT_ID
    std::string default_client_secret;        // DEFAULT_GOOGLE_CLIENT_SECRET
    std::string cloud_console_url;            // TARNEL_CLOUD_CONSOLE_URL
    bool has_display = false;                 // DISPLAY or WAYLAND_DISPLAY set
    // TARNEL_PAGE_PROBE: a command without arguments that every desktop page calls once when
    // loaded, logging the answer and the window-state events it hears; lets tests watch the
    // real page bridge. Unset: nothing.
    std::string page_probe;
    // TARNEL_DOWNLOAD_CLAIM_GAP: a FIFO through which the desktop shell hands a test each name it
    // has claimed for a page's download, and waits for the test's answer before writing there;
    // lets a test act at that step. Unset: nothing.
    std::string download_claim_gap;
    // TARNEL_THUMBNAIL_HOSTS, comma-separated: the hosts (and their sub-domains) that get the
    // account's token with a thumbnail request. Unset: Google's thumbnail hosts.
    std::optional<std::vector<std::string>> thumbnail_hosts;
};

[[nodiscard]] Settings read_settings(int argc, char** argv);

}  // namespace tarnel::platform
