/*
 * Runs application startup and the tray against a fake shell that records calls, windows, policy
 * and exit status. Setup goes from activation policy to tray to the start windows named in a
 * setting, and the state it builds is checked by comparing pointers. Later run events and menu
 * choices are then fed in by hand, and their effect is read back from the same shell.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "cloud/manager/cloud_manager.hpp"
#include "fakes/quorvel_process.hpp"
#include "fakes/test_app.hpp"
#include "startup/setup.hpp"
#include "transfer/manager.hpp"
#include "tray/tray.hpp"

using namespace tarnel;
using tarnel::testing::TestApp;
using windows::WindowKind;

// Unset and empty differ: no value opens main, an empty one opens nothing. Otherwise the value is
// split at commas, each part trimmed and matched with case; order and repeats are kept and unknown
// names dropped, so "nope,transfers" opens transfers alone.
TEST(StartWindows, FollowTheDevWindowsVariable) {
    using K = WindowKind;
    struct Case { std::optional<std::string> value; std::vector<K> windows; };
    const Case cases[] = {
        {std::nullopt, {K::Main}},
        {"", {}},
        {"Main", {}},
        {" transfers , main ", {K::Transfers, K::Main}},
        {"main,,main", {K::Main, K::Main}},
        {"sd-popup", {K::SdPopup}},
        {"\u00a0main\u2003", {K::Main}},        // Unicode White_Space is trimmed
        {std::string("ma\xff" "in"), {K::Main}},  // not UTF-8: main alone
        {"nope,transfers", {K::Transfers}},
    };
    for (const auto& c : cases) EXPECT_EQ(startup::start_windows(c.value), c.windows) << c.value.value_or("<unset>");
}

// Points HOME at a temporary folder for the length of each test, so whatever startup looks up
// there stays out of the real home.
class SetupHook : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("HOME");
        // Copied at once, because the setenv call below may invalidate the pointer getenv
        // returned.
        if (old) saved_home_ = old;
        ::setenv("HOME", home_.path().c_str(), 1);
    }
    void TearDown() override {
        if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
        else ::unsetenv("HOME");
    }
    tarnel::testing::TempDir home_;
    // Empty means HOME was not set before, in which case TearDown removes it instead of leaving an
    // empty value.
    std::optional<std::string> saved_home_;
};

TEST_F(SetupHook, RunsItsStepsInOrder) {
    TestApp t;
    t.settings.dev_windows = "transfers,sd-popup";
    ASSERT_TRUE(startup::setup(t.app));
    const auto calls = t.shell.calls();
    ASSERT_GE(calls.size(), 3u);
    // The app starts as an accessory, without a Dock icon; the policy checked below is Regular, so
    // it has changed by the time the two windows are up.
    EXPECT_EQ(calls[0], "policy:accessory");
    EXPECT_EQ(calls[1], "tray:main-tray");
    EXPECT_TRUE(t.shell.windows["transfers"].visible);
    EXPECT_TRUE(t.shell.windows["sd-popup"].visible);
    EXPECT_FALSE(t.shell.windows["main"].visible);
    EXPECT_EQ(t.shell.policy, platform::ActivationPolicy::Regular);
    // The cloud commands' state shares the database and has a Drive client of its own.
    ASSERT_TRUE(t.app.state.cloud_manager);
    EXPECT_EQ(t.app.state.cloud_manager->database, t.app.state.db);
    ASSERT_TRUE(t.app.state.cloud_manager->drive);
    EXPECT_EQ(t.app.state.cloud_manager->drive->database, t.app.state.db);
    // The uploads of copy batches have a second, independent one.
    ASSERT_TRUE(t.app.state.manager->drive);
    EXPECT_NE(t.app.state.manager->drive, t.app.state.cloud_manager->drive);
    // Separate down to the HTTP client, while the database is the same object in both.
    EXPECT_NE(t.app.state.manager->drive->http, t.app.state.cloud_manager->drive->http);
    EXPECT_EQ(t.app.state.manager->drive->database, t.app.state.db);
    EXPECT_EQ(t.app.state.cloud_manager->transfers, t.app.state.manager);
}

// Windows open in the order listed, and the first failure ends setup with an error, so transfers,
// named after main, is never shown.
TEST_F(SetupHook, AFailingStartWindowEndsTheSetup) {
    TestApp t;
    t.settings.dev_windows = "main,transfers";
    t.shell.failing_operation = "show:main";
    auto r = startup::setup(t.app);
    ASSERT_FALSE(r);
    EXPECT_FALSE(t.shell.windows["transfers"].visible);
}

TEST_F(SetupHook, ReopenShowsMainOnlyWhenNothingIsVisible) {
    TestApp t;
    // The flag says whether a window is already visible. Main appears only for a Reopen with
    // false: neither Reopen with true nor Ready with false opens it.
    startup::on_run_event(t.app, {platform::RunEventKind::Reopen, true});
    EXPECT_FALSE(t.shell.windows["main"].visible);
    startup::on_run_event(t.app, {platform::RunEventKind::Ready, false});
    EXPECT_FALSE(t.shell.windows["main"].visible);
    startup::on_run_event(t.app, {platform::RunEventKind::Reopen, false});
    EXPECT_TRUE(t.shell.windows["main"].visible);
}

TEST(Tray, MenuModelAndActions) {
    TestApp t;
    ASSERT_TRUE(tray::build_tray(t.app));
    ASSERT_TRUE(t.shell.tray);
    const auto& icon = *t.shell.tray;
    EXPECT_EQ(icon.id, "main-tray");
    EXPECT_EQ(icon.tooltip, "Quorvel");
    EXPECT_TRUE(icon.template_image);
    // A PNG starts with the byte 0x89, so the readable letters begin at index 1.
    EXPECT_EQ(icon.png.substr(1, 3), "PNG");
    std::vector<std::string> ids;
    // Separators are written as "-", so one comparison covers the items, their order and the
    // grouping. The indexes below count separators too: 3 is volumes, 5 settings, 7 quit.
    for (const auto& item : icon.menu) ids.push_back(item.kind == platform::TrayItem::Kind::Separator ? "-" : item.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"open-main", "open-transfers", "-", "volumes", "-", "settings", "-", "quit"}));
    EXPECT_EQ(icon.menu[3].children.at(0).text, "Niciun card detectat");
    EXPECT_FALSE(icon.menu[3].children.at(0).enabled);
    EXPECT_FALSE(icon.menu[5].enabled);
    EXPECT_EQ(icon.menu[7].text, "Ieși din Quorvel");
    EXPECT_EQ(icon.menu[7].accelerator, "CmdOrCtrl+Q");

    tray::on_tray_menu_event(t.app, "open-transfers");
    EXPECT_TRUE(t.shell.windows["transfers"].visible);
    // Neither of these two may end the app: settings does not quit, and "Quit" is not the id
    // "quit", as ids are matched with case.
    tray::on_tray_menu_event(t.app, "settings");
    tray::on_tray_menu_event(t.app, "Quit");
    EXPECT_FALSE(t.shell.exit_status);
    tray::on_tray_menu_event(t.app, "quit");
    EXPECT_EQ(t.shell.exit_status, 0);
}
