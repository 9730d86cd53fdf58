#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "config/app_config.hpp"
#include "platform/headless/headless_shell.hpp"
#include "platform/shell_common.hpp"
#include "tray/tray.hpp"

using namespace tarnel;

TEST(ShellCommon, PageJsonTextReplacesBytesThatAreNotUtf8) {
    Json payload;
    payload["path"] = std::string("/cards/A\xff\xfe.mov");
    payload["ok"] = "Unități";
    std::string text;
    ASSERT_NO_THROW(text = platform::page_json_text(payload));
    EXPECT_EQ(text, "{\"path\":\"/cards/A\xef\xbf\xbd\xef\xbf\xbd.mov\",\"ok\":\"Unități\"}");
}

TEST(ShellCommon, HeadlessEmitOfTextThatIsNotUtf8Succeeds) {
    const config::AppConfig config = config::build_app_context();
    platform::Settings settings;
    auto shell = platform::HeadlessShell::create(config, settings);
    ASSERT_TRUE(shell);
    Json payload;
    payload["name"] = std::string("\xc3(");
    EXPECT_TRUE((*shell)->emit("volumes-changed", payload));
    EXPECT_TRUE((*shell)->emit_to("main", "window-message", payload));
}

TEST(ShellCommon, PageLogLevelsByNumberAndName) {
    struct Case {
        Json level;
        log::Level expected;
    };
    const Case cases[] = {
        {1, log::Level::Trace},      {2, log::Level::Debug},       {3, log::Level::Info},
        {4, log::Level::Warn},       {5, log::Level::Error},       {0, log::Level::Trace},
        {9, log::Level::Error},      {"error", log::Level::Error}, {"warn", log::Level::Warn},
        {"debug", log::Level::Debug}, {"trace", log::Level::Trace}, {"info", log::Level::Info},
        {"LOUD", log::Level::Info},  {Json(), log::Level::Info},   {Json::array(), log::Level::Info},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::page_log_level(c.level), c.expected) << c.level.dump();
}

TEST(ShellCommon, PageLogTargetsNameTheWindowAndTheCallingPlaceOnOneLine) {
    const std::string long_place(300, 'x');
    struct Case {
        Json location;
        std::string expected;
    };
    const Case cases[] = {
        {"quickCopy (tarnel://localhost/assets/sd-popup.js:1:2345)",
         "webview:sd-popup@quickCopy (tarnel://localhost/assets/sd-popup.js:1:2345)"},
        {Json(), "webview:sd-popup"},
        {"", "webview:sd-popup"},
        {42, "webview:sd-popup"},
        // a line feed cannot start a forged line of its own
        {"a.js:1\n[2026-12-16][10:00:00][tarnel_app_lib][ERROR] fals\r\t",
         "webview:sd-popup@a.js:1 [2026-12-16][10:00:00][tarnel_app_lib][ERROR] fals  "},
        {long_place, "webview:sd-popup@" + long_place.substr(0, 200)},
        {"Ședință ✓ " + std::string(200, 'y'), "webview:sd-popup@Ședință ✓ " + std::string(190, 'y')},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::page_log_target("sd-popup", c.location), c.expected) << c.location.dump();
}

TEST(ShellCommon, LaunchKeysAreFreshHexAndComparedWhole) {
    const std::string a = platform::random_launch_key();
    const std::string b = platform::random_launch_key();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    EXPECT_TRUE(platform::same_secret(a, a));
    EXPECT_FALSE(platform::same_secret(a, b));
    EXPECT_FALSE(platform::same_secret(a, a.substr(0, 63)));
    EXPECT_FALSE(platform::same_secret(a, ""));
}

TEST(ShellCommon, TrayImageMustBeAPng) {
    EXPECT_TRUE(platform::check_tray_png(tray::TRAY_ICON_PNG));
    for (std::string_view bad : {std::string_view(""), std::string_view("\x89PNG"), std::string_view("GIF89a..")}) {
        auto r = platform::check_tray_png(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().cause(), "tray icon is not a PNG image");
    }
}

// Only the shell commands the pages use pass the gate; the answers are the same in both shells.
TEST(ShellCommon, ShellCommandsPassOnlyWhatThePagesUse) {
    const config::AppConfig config = config::build_app_context();
    const char* old_home = std::getenv("HOME");
    const std::string saved = old_home ? old_home : "";
    ::setenv("HOME", "/home/fotograf", 1);
    struct Case {
        const char* window;
        const char* command;
        bool ok;
        Json value;
    };
    const Case cases[] = {
        {"main", "path:home_dir", true, Json("/home/fotograf")},
        {"sd-popup", "path:home_dir", true, Json("/home/fotograf")},
        {"main", "updater:check", false, Json("updater not configured")},
        {"transfers", "updater:download_and_install", false, Json("updater not configured")},
        {"main", "resources:close", false, Json("unknown resource 7")},
        {"main", "window:close", false, Json("shell command window:close is not allowed")},
        {"main", "event:emit", false, Json("shell command event:emit is not allowed")},
        {"main", "app:version", false, Json("shell command app:version is not allowed")},
        {"main", "get_window_states", false, Json("shell command get_window_states is not allowed")},
        {"settings", "path:home_dir", false, Json("shell command path:home_dir is not allowed")},
    };
    for (const auto& c : cases) {
        const auto answer = platform::answer_shell_command(config.capability, c.window, c.command, Json{{"rid", 7}});
        EXPECT_EQ(answer.ok, c.ok) << c.window << " " << c.command;
        EXPECT_EQ(answer.value, c.value) << c.window << " " << c.command;
    }
    if (old_home) ::setenv("HOME", saved.c_str(), 1);
    else ::unsetenv("HOME");
}

TEST(ShellCommon, PagesPreloadTheStyleSheetsTheyLinkInTheirOwnRequestMode) {
    const struct {
        const char* html;
        const char* links;
    } cases[] = {
        {R"(<head><link rel="stylesheet" crossorigin href="./assets/style-a1.css"><script src="./x.js"></script>)",
         "<./assets/style-a1.css>; rel=preload; as=style; crossorigin"},
        {R"(<link rel="stylesheet" href="./a.css"><link rel="icon" href="data:,"><link rel="stylesheet" href="./b.css">)",
         "<./a.css>; rel=preload; as=style, <./b.css>; rel=preload; as=style"},
        {R"(<link rel="icon" href="data:,"><link rel="modulepreload" href="./m.js">)", ""},
        {R"(<link rel="stylesheet" href="./a,b.css"><link rel="stylesheet" href=""><link rel="stylesheet" href="./c.css)", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::page_style_preloads(c.html), c.links) << c.html;

    // The built main window's page: its one style sheet, as the page itself asks for it.
    const auto page = config::build_app_context().page("/main.html");
    ASSERT_TRUE(page);
    const std::string links = platform::page_style_preloads(*page);
    const std::string_view tag = R"(<link rel="stylesheet" crossorigin href=")";
    const std::size_t from = page->find(tag);
    ASSERT_NE(from, std::string_view::npos);
    const std::size_t start = from + tag.size();
    const std::string_view href = page->substr(start, page->find('"', start) - start);
    EXPECT_TRUE(href.starts_with("./assets/style-")) << href;
    EXPECT_EQ(links, fmt::format("<{}>; rel=preload; as=style; crossorigin", href));
}
