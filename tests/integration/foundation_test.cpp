// The real binary, headless, driven over its bridge.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include <httplib.h>

#include "fakes/other_user.hpp"
#include "fakes/quorvel_process.hpp"
#include "platform/paths.hpp"

using tarnel::Json;
using tarnel::testing::QuorvelProcess;
using tarnel::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the test that asked for it.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Turns the array of window records into one object keyed by label:
// `[{"label":"main","visible":true}]` becomes `{"main":true}`. Tests can then look up one window,
// or compare all of them, without depending on the order of the records.
Json visible_of(QuorvelProcess& q) {
    Json out;
    for (auto& w : q.invoke("get_window_states").json()) out[w["label"].get<std::string>()] = w["visible"];
    return out;
}

}  // namespace

TEST(Foundation, StartsServesPagesAnswersCommandsAndLogsItsStart) {
    TempDir home;
    QuorvelProcess q(home.path());
    ASSERT_TRUE(q.started()) << q.errors();

    // The `false` leaves the token out. The page and its script must be served without one,
    // whereas `/shell/state` asked the same way is refused in the next test.
    auto page = q.get("/main.html", {}, false);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<title>Quorvel</title>"), std::string::npos);
    EXPECT_EQ(q.get("/tarnel-ipc.js", {}, false).status, 200);

    auto states = q.invoke("get_window_states");
    ASSERT_EQ(states.status, 200);
    // Compared as text, so the order of the windows and of the keys is fixed here along with the
    // values. With no start windows named in the environment, just `main` is visible.
    EXPECT_EQ(states.body,
              R"([{"label":"main","visible":true},{"label":"transfers","visible":false},{"label":"sd-popup","visible":false}])");

    // The name differs from the real command by its capital G, so this also shows that command
    // names are matched by case. An unknown command gives 404; a known one with a bad argument
    // gives 400 and the reason as a JSON string.
    auto unknown = q.invoke("Get_window_states");
    EXPECT_EQ(unknown.status, 404);
    auto bad = q.invoke("show_window", {{"label", "popup"}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.json(), Json("unknown window label: `popup`"));

    // Date and time are left open, while the target, the level and the text are fixed. The same
    // pattern is then looked for in the log file and in the program's output, since the start must
    // be logged to both.
    const std::regex started(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[tarnel_app_lib\]\[INFO\] Quorvel started)");
    const auto log = read_file(home.path() / "Library/Logs/com.quorvel.tarnel/Quorvel.log");
    EXPECT_TRUE(std::regex_search(log, started)) << log;
    EXPECT_TRUE(std::regex_search(q.output(), started));
    // The mask keeps the nine permission bits, so the folder must be exactly 0700; a bit for the
    // group or for others fails the check.
    EXPECT_EQ(fs::status(home.path() / "Library/Logs/com.quorvel.tarnel").permissions() & fs::perms::all,
              fs::perms::owner_all);

    auto state = q.shell_state();
    EXPECT_EQ(state["activationPolicy"], "regular");
    EXPECT_EQ(state["tray"]["id"], "main-tray");
}

// Two of the rows in the table carry the right token and a foreign Host or Origin, so they show
// that the token alone does not open the bridge. The other rows have no token or a wrong one.
TEST(Foundation, RefusesCallsWithoutTheTokenOrFromOtherOrigins) {
    TempDir home;
    QuorvelProcess q(home.path());
    ASSERT_TRUE(q.started()) << q.errors();
    // As long as the real token, so that a check of the length alone would let it through and fail
    // the test.
    const std::string wrong = "Bearer " + std::string(q.token().size(), '0');
    struct Case { std::string path; std::map<std::string, std::string> headers; bool with_token; };
    const Case cases[] = {
        {"/ipc/get_window_states", {}, false},
        {"/ipc/get_window_states", {{"Authorization", wrong}}, false},
        {"/ipc/get_window_states", {{"Host", "evil.example:80"}}, true},
        {"/ipc/get_window_states", {{"Origin", "http://evil.example"}}, true},
        {"/shell/tray/quit", {}, false},
        {"/log", {{"X-Tarnel-Window", "main"}}, false},
    };
    for (const auto& c : cases) {
        auto headers = c.headers;
        auto answer = q.post(c.path, "{}", headers, c.with_token);
        EXPECT_EQ(answer.status, 403) << c.path;
    }
    EXPECT_EQ(q.get("/shell/state", {}, false).status, 403);
    EXPECT_EQ(q.get("/events?window=main", {}, false).status, 403);
    // A token in the query string is checked by value too: one of the right length with the wrong
    // characters is refused like a missing one.
    EXPECT_EQ(q.get("/events?window=main&token=" + std::string(q.token().size(), '0'), {}, false).status, 403);
    // Pages need no token, as the first test shows, but the Host header still has to be the
    // program's own.
    EXPECT_EQ(q.get("/main.html", {{"Host", "evil.example"}}, false).status, 403);
    // Nothing ran: the process is still up with its windows as they were.
    EXPECT_EQ(visible_of(q)["main"], true);
}

TEST(Foundation, EventsReachEveryWindowAndMessagesOnlyTheirTarget) {
    TempDir home;
    QuorvelProcess q(home.path());
    ASSERT_TRUE(q.started()) << q.errors();
    // Both streams are opened before `show_window` runs, so that the event it causes finds them
    // listening.
    auto main_events = q.events("main");
    auto transfer_events = q.events("transfers");

    ASSERT_EQ(q.invoke("show_window", {{"label", "transfers"}}).status, 200);
    for (auto* stream : {main_events.get(), transfer_events.get()}) {
        auto e = stream->next("window-state-changed");
        ASSERT_TRUE(e);
        EXPECT_EQ(e->data.dump(), R"({"label":"transfers","visible":true})");
    }

    // The last argument names the window that makes the call. The arguments hold no sender, so the
    // `from` checked below must have been taken from the call itself.
    ASSERT_EQ(q.invoke("send_to_window", {{"target", "main"}, {"message", "salut"}}, "transfers").status, 200);
    auto message = main_events->next("window-message");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->data["from"], "transfers");
    EXPECT_EQ(message->data["message"], "salut");
    // That nothing arrives can be shown just by waiting. `main` has already received the message
    // here, so 300 ms is enough for a copy that went to every window to turn up.
    EXPECT_FALSE(transfer_events->next("window-message", std::chrono::milliseconds(300)));

    // Log records of level Info and above reach the pages too.
    ASSERT_EQ(q.post("/log", R"({"level":"info","message":"din pagina"})", {{"X-Tarnel-Window", "main"}}).status, 200);
    auto log_event = main_events->next("log://log");
    ASSERT_TRUE(log_event);
    EXPECT_NE(log_event->data["message"].get<std::string>().find("din pagina"), std::string::npos);
}

// The activation policy is followed through the steps: it stays `regular` while a window is
// visible or minimized, and turns to `accessory` once `main` is closed and `transfers` is hidden.
// The order of the calls matters, as each check relies on the state left by the ones before it.
TEST(Foundation, CloseHidesMinimizedCountsReopenShowsMainAndTrayQuitExitsZero) {
    TempDir home;
    // The space after the comma is deliberate: the names in the list are trimmed, so `transfers`
    // must come up as well.
    QuorvelProcess q(home.path(), {.env = {{"TARNEL_DEV_WINDOWS", "main, transfers"}}});
    ASSERT_TRUE(q.started()) << q.errors();
    auto events = q.events("main");
    EXPECT_EQ(visible_of(q), (Json{{"main", true}, {"transfers", true}, {"sd-popup", false}}));

    ASSERT_EQ(q.post("/shell/minimize/transfers").status, 200);
    ASSERT_EQ(q.post("/shell/close/main").status, 200);
    // The next event of this name has to be the one for `main`, although `transfers` was minimized
    // just before it.
    auto closed = events->next("window-state-changed");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->data.dump(), R"({"label":"main","visible":false})");
    EXPECT_EQ(q.shell_state()["activationPolicy"], "regular");   // transfers is minimized, so it counts

    // Showing a minimized window must also restore it, hence the look at `minimized` afterwards.
    ASSERT_EQ(q.invoke("show_window", {{"label", "transfers"}}).status, 200);
    EXPECT_EQ(q.shell_state()["windows"]["transfers"]["minimized"], false);
    ASSERT_EQ(q.invoke("hide_window", {{"label", "transfers"}}).status, 200);
    EXPECT_EQ(q.shell_state()["activationPolicy"], "accessory");

    ASSERT_EQ(q.post("/shell/reopen").status, 200);
    EXPECT_EQ(visible_of(q)["main"], true);
    EXPECT_EQ(q.shell_state()["windows"]["main"]["focused"], true);

    EXPECT_EQ(q.post("/shell/tray/settings").status, 409);   // disabled entries do nothing
    ASSERT_EQ(q.post("/shell/tray/open-transfers").status, 200);
    EXPECT_EQ(visible_of(q)["transfers"], true);
    (void)q.post("/shell/tray/quit");
    // The quit may end the process before its answer is sent, so the answer above is ignored and
    // the exit status is what counts.
    EXPECT_EQ(q.wait_exit(), 0);
}

// `Main` is not a label, because case matters, so it opens nothing, just like the empty value.
// `sd-popup` does open its window, yet the policy stays `accessory`: the pop-up does not count as
// a window that brings the app out of the menu bar.
TEST(Foundation, NoStartWindowsLeavesTheAppInTheMenuBarOnly) {
    for (const std::string value : {"", "Main", "sd-popup"}) {
        TempDir home;
        QuorvelProcess q(home.path(), {.env = {{"TARNEL_DEV_WINDOWS", value}}});
        ASSERT_TRUE(q.started()) << q.errors();
        auto state = q.shell_state();
        EXPECT_EQ(state["activationPolicy"], "accessory") << value;
        EXPECT_EQ(state["windows"]["main"]["visible"], false) << value;
        EXPECT_EQ(state["windows"]["sd-popup"]["visible"], value == "sd-popup") << value;
        // `centered` is a number, not a flag: 1 for the pop-up that was shown, 0 for one that was
        // not.
        EXPECT_EQ(state["windows"]["sd-popup"]["centered"], value == "sd-popup" ? 1 : 0) << value;
    }
}

// The page's text reaches the dispatcher as it was sent: a key given twice is refused, not
// read as one of its values.
TEST(Foundation, ARequestWithAKeyGivenTwiceIsRefused) {
    TempDir home;
    QuorvelProcess q(home.path());
    ASSERT_TRUE(q.started()) << q.errors();
    // Sent as raw text, because a `Json` object holds one value for each key and could not carry
    // the repeated one.
    const auto answer = q.post("/ipc/start_transfer",
                               R"({"request":{"sourcePaths":["/etc/hostname"],"destinationDirectories":["/tmp/a"],)"
                               R"("destinationDirectories":["/tmp/b"]}})",
                               {{"X-Tarnel-Window", "main"}});
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.json(), Json("invalid args `request` for command `start_transfer`: duplicate field "
                                  "`destinationDirectories`"));
    // The refusal comes before any work: no batch was stored for either of the two folders.
    EXPECT_EQ(q.invoke("get_transfer_batches").json(), Json::array());
}

TEST(Foundation, ASecondInstanceOnTheSameDataFolderRefusesToStart) {
    TempDir home;
    QuorvelProcess first(home.path());
    ASSERT_TRUE(first.started()) << first.errors();
    // Started while the first process is still running on the same folder; both live until the end
    // of the test.
    QuorvelProcess second(home.path());
    auto status = second.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_NE(second.errors().find("Failed to setup app: error encountered during setup hook: runtime error: "
                                   "Quorvel rulează deja"),
              std::string::npos)
        << second.errors();
    EXPECT_EQ(second.output().find("Quorvel UI:"), std::string::npos) << "a refused start gives no address";
    // The refused start must leave the running instance as it was, still answering.
    EXPECT_EQ(first.invoke("get_window_states").status, 200);
}

// A Library moved to another disk and linked back is the user's own; a link to someone else's
// folder is not.
TEST(Foundation, DataFoldersMayBeLinkedToTheUsersOwnFoldersOnly) {
    TempDir home;
    TempDir moved;
    // Here the whole `Library` is the link, and its target belongs to the user who runs the test.
    fs::create_directory_symlink(moved.path(), home.path() / "Library");
    {
        QuorvelProcess q(home.path());
        ASSERT_TRUE(q.started()) << q.errors();
        EXPECT_EQ(q.invoke("get_transfer_batches").status, 200);
    }
    // Looked up under the target, which shows that the data and the logs went through the link and
    // did not replace it.
    EXPECT_TRUE(fs::exists(moved.path() / "Application Support/com.quorvel.tarnel/app_data.db"));
    EXPECT_TRUE(fs::is_directory(moved.path() / "Logs/com.quorvel.tarnel"));

    TempDir other_home;
    TempDir elsewhere;
    // The parents are real folders, so the one link on the way is the program's own data folder.
    fs::create_directories(other_home.path() / "Library/Application Support");
    fs::create_directories(other_home.path() / "Library/Logs");
    fs::create_directory_symlink(elsewhere.path(), other_home.path() / "Library/Application Support/com.quorvel.tarnel");
    // Gives the link's target to another user id. An ordinary user cannot give files away, hence
    // the need for root.
    ASSERT_EQ(::chown(elsewhere.path().c_str(), 65534, 65534), 0) << "chown needs root";
    QuorvelProcess q(other_home.path());
    auto status = q.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_NE(q.errors().find("aparține altui utilizator"), std::string::npos) << q.errors();
    // The refusal must come before anything is written into the other user's folder.
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

// Folders of the program's that others may write are made private, and the user's own folders
// above them, which other programs use too, keep their mode; a log file that another user turned
// into a link (while its folder was loose) is refused, and the file it leads to gains no line.
TEST(Foundation, LooseDataAndLogFoldersAreNarrowedAndAPlantedLogLinkIsRefused) {
    TempDir home;
    const fs::path data = home.path() / "Library/Application Support/com.quorvel.tarnel";
    const fs::path logs = home.path() / "Library/Logs/com.quorvel.tarnel";
    tarnel::testing::make_shared_folder(data, home.path());
    tarnel::testing::make_shared_folder(logs, home.path());
    // As a desktop's mask of 002 leaves them.
    const std::vector<fs::path> above = {home.path() / "Library", data.parent_path(), logs.parent_path()};
    // `chmod` is not subject to the umask, so the folders above have exactly this mode whatever
    // the test was started with.
    for (const fs::path& folder : above) ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
    {
        // Starting is all it takes: no command is sent before the modes are checked.
        QuorvelProcess q(home.path());
        ASSERT_TRUE(q.started()) << q.errors();
    }
    for (const fs::path& folder : {data, logs})
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
    for (const fs::path& folder : above)
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, static_cast<fs::perms>(0775)) << folder;

    TempDir planted_home;
    const fs::path planted_logs = planted_home.path() / "Library/Logs/com.quorvel.tarnel";
    tarnel::testing::make_shared_folder(planted_logs, planted_home.path());
    const fs::path users_file = planted_home.path() / "notes.txt";
    {
        // The unnamed stream is closed at the end of the statement, so the text is on disk before
        // the program starts.
        std::ofstream(users_file) << "the user's own\n";
    }
    ASSERT_TRUE(tarnel::testing::plant_link(planted_logs / "Quorvel.log", users_file));
    // This start is meant to fail, so no address of the interface is awaited.
    QuorvelProcess q(planted_home.path(), {.wait_for_ui = false});
    const auto status = q.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_NE(q.errors().find("Quorvel failed to start: Fișierul jurnal " + (planted_logs / "Quorvel.log").string() +
                              " este o legătură simbolică; refuzat\n"),
              std::string::npos)
        << q.errors();
    // The exact text is compared, so neither a truncation nor an added line would pass.
    EXPECT_EQ(read_file(users_file), "the user's own\n");

    // The same for the database file.
    const fs::path planted_data = planted_home.path() / "Library/Application Support/com.quorvel.tarnel";
    tarnel::testing::make_shared_folder(planted_data, planted_home.path());
    // The log link has to go first, or this start would stop at the log again and never reach the
    // database.
    fs::remove(planted_logs / "Quorvel.log");
    ASSERT_TRUE(tarnel::testing::plant_link(planted_data / "app_data.db", users_file));
    QuorvelProcess again(planted_home.path(), {.wait_for_ui = false});
    const auto again_status = again.wait_exit();
    ASSERT_TRUE(again_status);
    EXPECT_NE(*again_status, 0);
    EXPECT_NE(again.errors().find("runtime error: Eroare deschidere DB: " + (planted_data / "app_data.db").string() +
                                  " este o legătură simbolică; refuzat"),
              std::string::npos)
        << again.errors();
    EXPECT_EQ(read_file(users_file), "the user's own\n");
}

TEST(Foundation, AHomeThatDoesNotExistIsCreated) {
    TempDir base;
    // Two levels are missing, `users` and `ana`, so the parents have to be created too.
    const fs::path home = base.path() / "users" / "ana";
    QuorvelProcess q(home);
    ASSERT_TRUE(q.started()) << q.errors();
    EXPECT_EQ(q.invoke("get_transfer_batches").status, 200);   // answered from the database
    EXPECT_TRUE(fs::exists(home / "Library/Application Support/com.quorvel.tarnel/app_data.db"));
    // The new home folder itself must be private, exactly 0700.
    EXPECT_EQ(fs::status(home).permissions() & fs::perms::all, fs::perms::owner_all);
}

// Neither kind of HOME may put the history and the log under the folder the program happens to be
// started in: an empty one is an unset one, and a relative one stops the start and is named.
TEST(Foundation, AnEmptyHomeIsAnUnsetOneAndARelativeOneIsRefusedByName) {
    const char* saved = std::getenv("HOME");
    // Copied into a string, because the pointer from `getenv` may no longer be valid after
    // `setenv`. `home_folder` runs in the test's own process here, so HOME is put back before the
    // program is started; if it was unset to begin with, it simply stays unset.
    const std::optional<std::string> old_home = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("HOME", "", 1);
    const fs::path empty = tarnel::platform::home_folder();
    ::unsetenv("HOME");
    const fs::path unset = tarnel::platform::home_folder();
    if (old_home) ::setenv("HOME", old_home->c_str(), 1);
    EXPECT_EQ(empty, unset);
    // Without HOME, the answer must be the home folder that the password database gives for the
    // current user.
    EXPECT_EQ(empty, fs::path(::getpwuid(::getuid())->pw_dir));
    EXPECT_TRUE(empty.is_absolute());

    // The process id keeps the name from matching a folder that is already there, which would
    // spoil the last check.
    const std::string relative = "relative-home-" + std::to_string(::getpid());
    // HOME in the environment is expected to win over the folder passed first; the error names the
    // relative path, not `unused`.
    QuorvelProcess q(fs::path("unused"), {.env = {{"HOME", relative}}, .wait_for_ui = false});
    const auto status = q.wait_exit();
    ASSERT_TRUE(status) << q.output();
    EXPECT_EQ(*status, 1);
    EXPECT_NE(q.errors().find("Quorvel failed to start: HOME este o cale relativă (\"" + relative + "\")"),
              std::string::npos)
        << q.errors();
    EXPECT_FALSE(fs::exists(relative));
}

TEST(Foundation, RelaunchStartsTheSameProgramAgain) {
    TempDir home;
    // The token is fixed through the environment, so the program started anew accepts the same one
    // and `q.token()` stays valid after the relaunch.
    QuorvelProcess q(home.path(), {.env = {{"TARNEL_DEV_WINDOWS", "transfers"}, {"TARNEL_BRIDGE_TOKEN", "fixed0token-of-at-least-32-characters"}}});
    ASSERT_TRUE(q.started()) << q.errors();
    // The answer may never come, since the process replaces itself, so the call runs on a thread
    // of its own with a read timeout of 2 seconds. Port and token are captured by value because
    // the detached thread may outlive the test's variables.
    std::thread([port = q.port(), token = q.token()] {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(2, 0);
        (void)c.Post("/ipc/relaunch_app", {{"Authorization", "Bearer " + token}, {"X-Tarnel-Window", "main"}}, "{}",
                     "application/json");
    }).detach();
    // The closing slash keeps an address whose port is printed only in part from matching.
    const std::regex ui(R"(Quorvel UI: http://127\.0\.0\.1:(\d+)/)");
    int new_port = 0;
    // Looks up to 200 times, 50 ms apart, so about 10 seconds in all.
    for (int i = 0; i < 200 && new_port == 0; ++i) {
        // The iterators below point into this copy, so it has to outlive them.
        const std::string out = q.output();
        auto lines = std::distance(std::sregex_iterator(out.begin(), out.end(), ui), std::sregex_iterator());
        // The address is printed once the start has succeeded.
        if (lines >= 2) {
            std::smatch m;
            // The output holds the lines of both starts; the last one carries the new port.
            std::string last = out.substr(out.rfind("Quorvel UI:"));
            std::regex_search(last, m, ui);
            new_port = std::stoi(m[1]);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(new_port, 0) << q.output() << q.errors();
    // A new client, as the port may differ from the one the first start had.
    httplib::Client c("127.0.0.1", new_port);
    auto r = c.Post("/ipc/get_window_states", {{"Authorization", "Bearer " + q.token()}, {"X-Tarnel-Window", "main"}},
                    "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Index 1 is `transfers`, by the order of the windows seen in the first test.
    EXPECT_EQ(Json::parse(r->body)[1]["visible"], true);   // same environment: transfers shown again
}
