/*
 * Sends commands through startup::dispatch against a TestApp and checks which names are handled,
 * how refusals are worded, and that refused calls leave no event in the shell. Two helpers build
 * the call: one takes ready JSON, the other parses text and passes on a key given twice. Both turn
 * the reply callback into a promise and wait for it, so a test reads the answer the same way
 * whichever thread gave it. The last test reads the command table itself, for unique names and for
 * which commands run inline.
 */
#include <gtest/gtest.h>

#include <future>

#include "fakes/test_app.hpp"
#include "startup/dispatcher.hpp"
#include "util/json_repeated_key.hpp"

using tarnel::Json;
using tarnel::testing::TestApp;

namespace {

// `ok` and `value` mean something only when `handled` is true; for an unknown name they keep their
// defaults, false and null.
struct Answer {
    bool handled = false;
    bool ok = false;
    Json value;
};

// `window` is the label of the calling webview; an empty one stands for a caller that has none.
Answer dispatch(TestApp& t, const std::string& name, Json args, const std::string& window = "main") {
    auto promise = std::make_shared<std::promise<std::pair<bool, Json>>>();
    auto future = promise->get_future();
    // The reply holds the shared promise by copy, which keeps it alive as long as the callback
    // exists. A promise can be set only once, so a second reply would throw.
    tarnel::platform::CommandCall call{name, std::move(args), window,
                                       [promise](bool ok, Json v) { promise->set_value({ok, std::move(v)}); }};
    Answer a;
    a.handled = tarnel::startup::dispatch(t.app, std::move(call));
    // This return has to come before get(): with no reply, the wait would never end, because the
    // local `promise` keeps the shared state from being abandoned.
    if (!a.handled) return a;
    auto [ok, value] = future.get();
    a.ok = ok;
    a.value = value;
    return a;
}

// A call as the headless bridge hands it over: the object read from the text, with the key it
// found given twice.
Answer dispatch_text(TestApp& t, const std::string& name, const std::string& text) {
    auto promise = std::make_shared<std::promise<std::pair<bool, Json>>>();
    auto future = promise->get_future();
    std::optional<tarnel::util::RepeatedKey> repeated;
    // A JSON object keeps one value per key, so the repeat can't be seen in `args`; it travels
    // beside them in `repeated_key`, which must be set before the call is moved into dispatch.
    Json args = tarnel::util::parse_noting_repeated_key(text, repeated);
    tarnel::platform::CommandCall call{name, std::move(args), "main",
                                       [promise](bool ok, Json v) { promise->set_value({ok, std::move(v)}); }};
    call.repeated_key = std::move(repeated);
    Answer a;
    a.handled = tarnel::startup::dispatch(t.app, std::move(call));
    if (!a.handled) return a;
    auto [ok, value] = future.get();
    a.ok = ok;
    a.value = value;
    return a;
}

}  // namespace

TEST(Dispatcher, AKeyGivenTwiceIsRefusedForEveryCommandBeforeItsBody) {
    TestApp t;
    struct Case { const char* command; std::string text; std::string refusal; };
    // The refusal names the outermost key that holds the repeat, then the repeated key itself:
    // `request` and `sourcePaths` in the second case. When the repeat is at the top level, both
    // are the same, as with `label`.
    const Case cases[] = {
        {"show_window", R"({"label":"main","label":"transfers"})",
         "invalid args `label` for command `show_window`: duplicate field `label`"},
        {"start_transfer", R"({"request":{"sourcePaths":["/a"],"destinationDirectories":["/b"],"sourcePaths":["/c"]}})",
         "invalid args `request` for command `start_transfer`: duplicate field `sourcePaths`"},
        {"get_transfer_jobs", R"({"batchId":null,"extra":{"x":1,"x":2}})",
         "invalid args `extra` for command `get_transfer_jobs`: duplicate field `x`"},
    };
    for (const auto& c : cases) {
        auto a = dispatch_text(t, c.command, c.text);
        ASSERT_TRUE(a.handled) << c.command;
        EXPECT_FALSE(a.ok) << c.command;
        EXPECT_EQ(a.value, Json(c.refusal));
    }
    EXPECT_TRUE(t.shell.events().empty()) << "no body ran";
    // The same keys once each go through.
    auto fine = dispatch_text(t, "get_window_states", R"({"a":{"x":1},"b":{"x":2}})");
    EXPECT_TRUE(fine.ok) << fine.value.dump();
}

// Neither case nor a trailing space is forgiven, and a prefix of a real name does not match; the
// last line shows that the exact name does.
TEST(Dispatcher, NamesMatchExactly) {
    TestApp t;
    for (const char* name : {"Get_window_states", "get_window_states ", "", "get_window_state", "nope"})
        EXPECT_FALSE(dispatch(t, name, Json::object()).handled) << name;
    EXPECT_TRUE(dispatch(t, "get_window_states", Json::object()).handled);
}

TEST(Dispatcher, ArgumentRefusalsUseTheShellsWordsAndSkipTheBody) {
    TestApp t;
    struct Case { const char* command; Json args; std::string text; };
    // A key that is absent and a key that is null are refused differently: null counts as given,
    // with the wrong type. In the last case `target` is accepted, so the refusal names `message`,
    // the first key that fails.
    const Case cases[] = {
        {"show_window", Json::object(),
         "invalid args `label` for command `show_window`: command show_window missing required key label"},
        {"show_window", {{"label", 5}},
         "invalid args `label` for command `show_window`: invalid type: integer `5`, expected a string"},
        {"hide_window", {{"label", nullptr}},
         "invalid args `label` for command `hide_window`: invalid type: null, expected a string"},
        {"send_to_window", {{"target", "main"}},
         "invalid args `message` for command `send_to_window`: command send_to_window missing required key message"},
    };
    for (const auto& c : cases) {
        auto a = dispatch(t, c.command, c.args);
        ASSERT_TRUE(a.handled);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, Json(c.text));
    }
    // The cases share one TestApp, so a single check after the loop covers them all.
    EXPECT_TRUE(t.shell.events().empty());
}

TEST(Dispatcher, BodyErrorsAnswerInTheErrorForm) {
    TestApp t;
    // "popup" is a valid string, so it passes the argument check and is refused by the command's
    // body: the text has no "invalid args" prefix.
    auto a = dispatch(t, "show_window", {{"label", "popup"}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, Json("unknown window label: `popup`"));
    auto b = dispatch(t, "show_window", {{"label", "main"}});
    EXPECT_TRUE(b.ok);
    EXPECT_TRUE(b.value.is_null());
}

TEST(Dispatcher, SendToWindowNeedsAWebviewCaller) {
    TestApp t;
    // Both arguments are valid, so the empty window label is what gets the call refused.
    auto a = dispatch(t, "send_to_window", {{"target", "main"}, {"message", "x"}}, "");
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(t.shell.events().empty());
}

TEST(Dispatcher, ProcessMetricsReportsResidentMemoryAndTime) {
    TestApp t;
    auto first = dispatch(t, "get_process_metrics", Json::object());
    auto second = dispatch(t, "get_process_metrics", Json::object());
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.value.begin().key(), "residentMemoryBytes");
    // The floor of 1 MiB also catches a wrong unit: 20 MiB reported in KiB would read 20480 and
    // fail.
    EXPECT_GT(first.value["residentMemoryBytes"].get<std::uint64_t>(), 1024u * 1024u);
    // Greater or equal, because both calls may fall within the same millisecond.
    EXPECT_GE(second.value["timestampMs"].get<std::uint64_t>(), first.value["timestampMs"].get<std::uint64_t>());
}

TEST(Dispatcher, EveryTableNameIsUniqueAndInlineOnlyForTheSevenInlineCommands) {
    const std::set<std::string> inline_commands = {"show_window", "hide_window", "relaunch_app", "send_to_window",
                                                   "get_window_states", "get_mounted_volumes", "get_process_metrics"};
    std::set<std::string> seen;
    for (const auto& entry : tarnel::startup::command_table()) {
        // insert() gives false in `second` for a name already in the set, so a duplicate fails at
        // its second entry.
        EXPECT_TRUE(seen.insert(std::string(entry.name)).second) << entry.name;
        // Compares both ways: an entry that runs inline without being listed above fails, and so
        // does a listed one that runs any other way. A change to how a command runs has to be made
        // in both places.
        EXPECT_EQ(entry.runs == tarnel::startup::Runs::Inline, inline_commands.contains(std::string(entry.name)))
            << entry.name;
    }
}
