/*
 * Exercises window showing, hiding, closing and labelling, plus two window commands, against a
 * fake shell that records what is asked of it. Each test builds its own TestApp, sets up window
 * state directly in the shell, runs an operation and then compares two records: the ordered shell
 * calls and the emitted events. The command tests look their handler up by name in the startup
 * table, so they also depend on its registration there. One test uses a second thread and has to
 * drain the shell's posted work itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "app/command.hpp"
#include "fakes/test_app.hpp"
#include "startup/dispatcher.hpp"
#include "windows/window_manager.hpp"

using namespace tarnel;
using tarnel::testing::TestApp;
using windows::WindowKind;

namespace {
// Drops the "emit" entries so that a test can compare the exact order of the remaining calls;
// events are checked separately through shell.events(). State queries such as is_minimized stay in
// the list, so an added query also changes the expected result.
std::vector<std::string> window_calls(const tarnel::testing::FakeShell& shell) {
    std::vector<std::string> out;
    for (auto& c : shell.calls())
        if (!c.starts_with("emit")) out.push_back(c);
    return out;
}
}  // namespace

TEST(WindowManager, ParseAcceptsExactlyTheThreeLabels) {
    EXPECT_EQ(windows::parse_window_label("main"), WindowKind::Main);
    EXPECT_EQ(windows::parse_window_label("transfers"), WindowKind::Transfers);
    EXPECT_EQ(windows::parse_window_label("sd-popup"), WindowKind::SdPopup);
    // Near misses: matching is case-sensitive, does no trimming and accepts no partial label.
    for (const char* bad : {"Main", "main ", "", "popup", " sd-popup"}) {
        auto r = windows::parse_window_label(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().display(), std::string("unknown window label: `") + bad + "`");
    }
}

TEST(WindowManager, ShowMainMakesTheAppRegularUnminimizesShowsFocusesThenAnnounces) {
    TestApp t;
    t.shell.windows["main"].minimized = true;
    ASSERT_TRUE(windows::show_window_by_kind(t.app, WindowKind::Main));
    EXPECT_EQ(window_calls(t.shell), (std::vector<std::string>{"policy:regular", "is_minimized:main",
                                                               "unminimize:main", "show:main", "set_focus:main"}));
    auto events = t.shell.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "window-state-changed");
    EXPECT_EQ(events[0].payload.dump(), R"({"label":"main","visible":true})");
}

TEST(WindowManager, ThePopUpIsCentredAndShownWithoutFocusOrDockChange) {
    TestApp t;
    // Starts from Accessory because a wrongful switch to Regular would go unnoticed from a Regular
    // start.
    t.shell.policy = platform::ActivationPolicy::Accessory;
    ASSERT_TRUE(windows::show_window_by_kind(t.app, WindowKind::SdPopup));
    EXPECT_EQ(window_calls(t.shell), (std::vector<std::string>{"center:sd-popup", "show:sd-popup"}));
    EXPECT_EQ(t.shell.policy, platform::ActivationPolicy::Accessory);
}

TEST(WindowManager, HideSetsTheDockPresenceFromTheOtherMainWindows) {
    // The four flags are the state before the hide, and regular is the policy expected after it.
    // The window being hidden does not count, but the other of main and transfers does if visible
    // or minimized. In the second row main is hidden while transfers is invisible but minimized,
    // so the result is Regular; with that flag off, as in the first row, it is Accessory.
    struct Case { WindowKind hidden; bool main_visible, main_min, transfers_visible, transfers_min; bool regular; };
    const Case cases[] = {
        {WindowKind::Main, false, false, false, false, false},
        {WindowKind::Main, false, false, false, true, true},     // a minimized transfers window counts
        {WindowKind::Main, true, false, true, false, true},
        {WindowKind::Transfers, true, false, false, false, true},
        {WindowKind::Transfers, false, false, false, false, false},
        {WindowKind::SdPopup, true, false, false, false, true},
        {WindowKind::SdPopup, false, false, false, true, true},
        {WindowKind::SdPopup, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        TestApp t;
        t.shell.windows["main"] = {c.main_visible, c.main_min, false};
        t.shell.windows["transfers"] = {c.transfers_visible, c.transfers_min, false};
        // The popup is visible in every row, yet some rows expect Accessory, so it never keeps the
        // app Regular by itself.
        t.shell.windows["sd-popup"].visible = true;
        ASSERT_TRUE(windows::hide_window_by_kind(t.app, c.hidden));
        EXPECT_EQ(t.shell.policy, c.regular ? platform::ActivationPolicy::Regular : platform::ActivationPolicy::Accessory)
            << "hiding " << windows::label_of(c.hidden);
        EXPECT_FALSE(t.shell.windows[std::string(windows::label_of(c.hidden))].visible);
        auto events = t.shell.events();
        // One event is due even when nothing visibly changes: the first row hides a main window
        // that is already invisible.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].payload["visible"], false);
    }
}

TEST(WindowManager, AMissingWindowIsRebuiltOnShowAndIgnoredOnHide) {
    TestApp t;
    t.shell.windows.erase("transfers");
    ASSERT_TRUE(windows::hide_window_by_kind(t.app, WindowKind::Transfers));
    EXPECT_EQ(t.shell.events().size(), 1u);
    // No hide call for the missing window, but the policy is still recomputed from main, which is
    // neither visible nor minimized here.
    EXPECT_EQ(window_calls(t.shell),
              (std::vector<std::string>{"is_visible:main", "is_minimized:main", "policy:accessory"}));
    ASSERT_TRUE(windows::show_window_by_kind(t.app, WindowKind::Transfers));
    // Must come before the lookup below, since operator[] on a standard map inserts a missing key.
    EXPECT_TRUE(t.shell.windows.contains("transfers"));
    EXPECT_TRUE(t.shell.windows["transfers"].visible);

    // Relies on sd-popup being the last definition. Both removals matter: a missing window that
    // still has a definition would be rebuilt.
    t.config.windows.pop_back();   // no definition of sd-popup any more
    t.shell.windows.erase("sd-popup");
    auto r = windows::show_window_by_kind(t.app, WindowKind::SdPopup);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "window `sd-popup` is not available");
}

TEST(WindowManager, AFailingShellStepStopsTheOperationBeforeTheEvent) {
    TestApp t;
    t.shell.failing_operation = "show:main";
    auto r = windows::show_window_by_kind(t.app, WindowKind::Main);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "shell error: fake failure of show:main");
    EXPECT_TRUE(t.shell.events().empty());
    // The failing call is itself recorded, so it being last shows that set_focus was not
    // attempted.
    EXPECT_EQ(window_calls(t.shell).back(), "show:main");
}

TEST(WindowManager, CloseRequestHidesInsteadOfClosing) {
    TestApp t;
    t.shell.windows["main"].visible = true;
    EXPECT_TRUE(windows::on_close_requested(t.app, "main"));
    EXPECT_FALSE(t.shell.windows["main"].visible);
    EXPECT_TRUE(t.shell.windows.contains("main"));
    // A label outside the three known ones is answered with false.
    EXPECT_FALSE(windows::on_close_requested(t.app, "elsewhere"));
}

TEST(WindowManager, OffMainThreadCallsRunOnTheMainThread) {
    TestApp t;
    // Atomic because the emit callback runs on whichever thread emits, possibly not this one.
    std::atomic<bool> emitted_off_main = false;
    std::atomic<int> emitted = 0;
    t.shell.on_emit([&](const tarnel::testing::EmittedEvent&) {
        if (!t.shell.on_main_thread()) emitted_off_main = true;
        ++emitted;
    });
    // Written by the worker before it sets done and read here only after the join, so it needs no
    // lock of its own.
    std::optional<Result<>> shown;
    std::atomic<bool> done = false;
    std::thread other([&] {
        shown = windows::show_window_by_kind(t.app, WindowKind::SdPopup);
        done = true;
    });
    // The call waits for the main thread: nothing happens until its queue runs.
    while (!done) t.shell.run_posted();
    // Joining before the loop would deadlock, as the worker waits for work that only this thread
    // runs.
    other.join();
    ASSERT_TRUE(shown.has_value());
    EXPECT_TRUE(*shown) << shown->error().display();
    EXPECT_TRUE(t.shell.windows["sd-popup"].visible);
    EXPECT_EQ(emitted, 1);
    EXPECT_FALSE(emitted_off_main);
}

namespace {
// Scans the command table for the name and runs its body with window as the calling window.
app::CommandOutcome call(TestApp& t, const std::string& name, Json args, const std::string& window = "main") {
    for (const auto& entry : startup::command_table()) {
        if (entry.name != name) continue;
        const app::CommandContext context{entry.name, args, window};
        return entry.body(t.app, context);
    }
    // ASSERT macros need a void function, so this records a failure and returns an error that
    // stops the caller's own ASSERT.
    ADD_FAILURE() << "no command " << name;
    return std::unexpected(Json("missing"));
}
}  // namespace

TEST(WindowCommands, GetWindowStatesAnswersTheThreeInIndexOrder) {
    TestApp t;
    t.shell.windows["transfers"].visible = true;
    auto answer = call(t, "get_window_states", Json::object());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->dump(),
              R"([{"label":"main","visible":false},{"label":"transfers","visible":true},{"label":"sd-popup","visible":false}])");
}

TEST(WindowCommands, SendToWindowGoesToTheTargetOnlyUpTo1024Bytes) {
    TestApp t;
    // Exactly at the limit, so it passes; 1025 below is the first length refused. The last
    // argument becomes the payload's "from".
    auto ok = call(t, "send_to_window", {{"target", "main"}, {"message", std::string(1024, 'x')}}, "transfers");
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->is_null());
    auto events = t.shell.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "main");
    EXPECT_EQ(events[0].event, "window-message");
    EXPECT_EQ(events[0].payload["from"], "transfers");
    auto keys = std::vector<std::string>();
    for (auto& [k, v] : events[0].payload.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"from", "message", "sentAtMs"}));

    auto too_long = call(t, "send_to_window", {{"target", "main"}, {"message", std::string(1025, 'x')}}, "transfers");
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), "message too long: 1025 bytes (max 1024)");
    auto unknown = call(t, "send_to_window", {{"target", "Main"}, {"message", "hi"}}, "transfers");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "unknown window label: `Main`");
    // Still the one event from the first send: neither refused message was emitted.
    EXPECT_EQ(t.shell.events().size(), 1u);
}
