/*
 * Starts real programs with run_process and checks what the caller gets back: output, exit code,
 * time-out, start failure and the environment the program sees. Two tests also follow the
 * processes themselves, to show that ending a tool ends its children and that a tool nobody waits
 * for is still collected. They need a shell and the usual command-line tools in PATH, and the
 * zombie count reads Linux's /proc.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "fakes/media_fixtures.hpp"
#include "platform/child_process.hpp"

namespace tarnel::platform {
namespace {

using testing::process_running;

// Children of this process that ended and were never collected.
int zombie_children() {
    // Goes through every entry of /proc. Entries without a readable stat, including processes that
    // end during the walk, are passed over.
    int zombies = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // The program name stands in parentheses and may itself hold spaces or a closing
        // parenthesis, so the fields are read after the last one. From "12 (a) b) Z 7" this takes
        // state Z and parent 7.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == ::getpid() &&
            state == 'Z')
            ++zombies;
    }
    return zombies;
}

TEST(ChildProcess, CapturesBothStreamsAndTheExitCode) {
    auto run = run_process({.argv = {"sh", "-c", "printf out; printf err >&2; exit 3"}});
    // True means the tool was started and has ended; a non-zero exit code shows only in exit_code
    // and success().
    ASSERT_TRUE(run);
    EXPECT_EQ(run->standard_output, "out");
    EXPECT_EQ(run->standard_error, "err");
    EXPECT_EQ(run->exit_code, 3);
    EXPECT_FALSE(run->success());
}

TEST(ChildProcess, ArgumentsReachTheToolUnchangedWithoutAShell) {
    // A shell would expand or split nearly every part of this text. printf with %s gives back its
    // argument as it received it.
    const std::string tricky = "a \"quoted\" \\ $(touch /nonexistent) `x`;|*";
    auto run = run_process({.argv = {"printf", "%s", tricky}});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->standard_output, tricky);
}

TEST(ChildProcess, LargeOutputOnBothStreamsDoesNotStall) {
    // Each stream carries far more than a pipe holds. The shell keeps standard output open while
    // it fills standard error, so reading one to its end before the other would block both sides
    // for good. The time-out turns such a stall into a failure.
    auto run = run_process({.argv = {"sh", "-c", "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2"},
                            .timeout = std::chrono::seconds(20)});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->standard_output.size(), 3'000'000u);
    EXPECT_EQ(run->standard_error.size(), 3'000'000u);
    EXPECT_FALSE(run->timed_out);
}

TEST(ChildProcess, AHangingToolIsKilledAfterTheTimeOut) {
    for (bool capture : {true, false}) {
        const auto start = std::chrono::steady_clock::now();
        // The background sleep inherits the shell's output. If only the shell were killed, that
        // sleep would hold the pipe open for 30 seconds and a captured read would wait for it.
        auto run = run_process({.argv = {"sh", "-c", "sleep 30 & sleep 30"},
                                .timeout = std::chrono::milliseconds(200),
                                .capture_output = capture});
        ASSERT_TRUE(run);
        EXPECT_TRUE(run->timed_out);
        EXPECT_FALSE(run->success());
        // Ten seconds lies well above the 200 ms time-out and well below the 30 seconds the sleeps
        // would take.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
            << "the tool's own children hold no pipe open past the kill";
    }
}

TEST(ChildProcess, ToolsStillWaitedForAtQuitEndWithWhatTheyStarted) {
    const auto folder = std::filesystem::temp_directory_path() / ("quit-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // Each tool starts a child of its own and says which.
    auto tool = [&](const std::string& name) {
        // The path comes in as $0, and $! is the process id of the background sleep. The wait
        // keeps the shell alive as long as its child.
        return std::vector<std::string>{"sh", "-c", "sleep 300 & echo $! > \"$0\"; wait", (folder / name).string()};
    };
    // Each is filled by its own thread and read only after that thread is joined.
    std::optional<Result<ProcessOutcome>> waited, kept;
    std::thread a([&] { waited = run_process({.argv = tool("waited")}); });
    std::thread b([&] { kept = run_process({.argv = tool("kept"), .ends_with_program = false}); });
    auto child_of = [&](const std::string& name) {
        // Polls for up to 4 seconds. The shell creates the file before writing the number, so an
        // empty file counts as not ready yet.
        for (int i = 0; i < 400; ++i) {
            std::ifstream in(folder / name);
            pid_t pid = 0;
            if (in >> pid && pid > 0) return pid;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pid_t{0};
    };
    const pid_t waited_child = child_of("waited");
    const pid_t kept_child = child_of("kept");
    ASSERT_GT(waited_child, 0);
    ASSERT_GT(kept_child, 0);

    // Called only once both children are known to run; earlier, a tool might not have started and
    // the test would show nothing.
    end_child_processes();
    a.join();
    ASSERT_TRUE(waited && *waited);
    EXPECT_EQ((*waited)->signal, SIGKILL);
    // The tool's child may take a moment longer to go than the tool, so it gets up to 2 seconds.
    for (int i = 0; i < 200 && process_running(waited_child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(process_running(waited_child)) << "what the tool started goes with it";
    EXPECT_TRUE(process_running(kept_child)) << "a tool that may be the user's own stays";

    ::kill(kept_child, SIGKILL);
    // Returns soon only because the kill above ended the sleep this shell was waiting for;
    // otherwise it could take five minutes.
    b.join();
    std::filesystem::remove_all(folder);
}

TEST(ChildProcess, AToolNotInPathIsAStartFailureWithTheOsText) {
    auto run = run_process({.argv = {"quorvel-no-such-tool"}});
    // The failed start is an error of the call itself, not an outcome with exit code 127 as a
    // shell would give.
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().display(), "runtime error: No such file or directory (os error 2)");
}

TEST(ChildProcess, TheBridgeTokenAndTheGoogleSettingsNeverReachATool) {
    const std::vector<std::pair<std::string, std::string>> withheld = {
        {"TARNEL_BRIDGE_TOKEN", "a-token-of-at-least-thirty-two-characters"},
        {"DEFAULT_GOOGLE_CLIENT_ID", "client-id.apps.example"},
        {"DEFAULT_GOOGLE_CLIENT_SECRET", "client-secret-value"},
        {"TARNEL_OAUTH_AUTH_URL", "http://127.0.0.1:1/auth"},
        {"TARNEL_OAUTH_TOKEN_URL", "http://127.0.0.1:1/token"},
        {"TARNEL_DRIVE_API_BASE", "http://127.0.0.1:1"},
        {"TARNEL_CLOUD_CONSOLE_URL", "http://127.0.0.1:1/console"},
        {"TARNEL_THUMBNAIL_HOSTS", "thumbs.example"},
    };
    // Set in this process, whose environment a child inherits unless something is taken out.
    for (const auto& [name, value] : withheld) ::setenv(name.c_str(), value.c_str(), 1);
    ::setenv("QUORVEL_TEST_KEPT", "kept", 1);
    auto run = run_process({.argv = {"sh", "-c", "env; printf 'kept=%s' \"$QUORVEL_TEST_KEPT\""}});
    // Cleared before the first assertion, so that a failure cannot leave them set for later tests.
    for (const auto& [name, value] : withheld) ::unsetenv(name.c_str());
    ASSERT_TRUE(run);
    for (const auto& [name, value] : withheld) {
        // Name and value are looked for separately, so a value passed on under another name is
        // found too.
        EXPECT_EQ(run->standard_output.find(name + "="), std::string::npos) << name;
        EXPECT_EQ(run->standard_output.find(value), std::string::npos) << name;
    }
    // Shows that the variables are picked out and the environment is not simply emptied.
    EXPECT_NE(run->standard_output.find("kept=kept"), std::string::npos);
}

}  // namespace
}  // namespace tarnel::platform

namespace tarnel::platform {
namespace {

TEST(ChildProcess, AToolThatIsOnlyStartedIsNotWaitedForAndLeavesNoZombie) {
    const auto marker = std::filesystem::temp_directory_path() / ("only-started-" + std::to_string(::getpid()));
    std::filesystem::remove(marker);
    // The one-second sleep leaves time to see that the call returned before the marker was
    // written.
    auto run = run_process({.argv = {"sh", "-c", "sleep 1; echo done > \"$0\"", marker.string()}, .wait = false});
    ASSERT_TRUE(run);
    EXPECT_FALSE(run->exit_code);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "answered before the tool ended";
    for (int i = 0; i < 400 && !std::filesystem::exists(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(std::filesystem::exists(marker));
    int zombies = 1;
    // The shell still has to exit after writing the marker, and collecting it happens in the
    // background, so the count is repeated for up to 10 seconds.
    for (int i = 0; i < 200 && (zombies = zombie_children()) > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(zombies, 0);
    std::filesystem::remove(marker);

    // Not waiting for a tool does not hide that it could not be started.
    auto missing = run_process({.argv = {"no-such-tool-anywhere"}, .wait = false});
    ASSERT_FALSE(missing);
}

}  // namespace
}  // namespace tarnel::platform
