#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "platform/child_process.hpp"

namespace tarnel::platform {
namespace {

TEST(ChildProcess, CapturesBothStreamsAndTheExitCode) {
    auto run = run_process({.argv = {"sh", "-c", "printf out; printf err >&2; exit 3"}});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->standard_output, "out");
    EXPECT_EQ(run->standard_error, "err");
    EXPECT_EQ(run->exit_code, 3);
    EXPECT_FALSE(run->success());
}

TEST(ChildProcess, ArgumentsReachTheToolUnchangedWithoutAShell) {
    const std::string tricky = "a \"quoted\" \\ $(touch /nonexistent) `x`;|*";
    auto run = run_process({.argv = {"printf", "%s", tricky}});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->standard_output, tricky);
}

TEST(ChildProcess, LargeOutputOnBothStreamsDoesNotStall) {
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
        auto run = run_process({.argv = {"sh", "-c", "sleep 30 & sleep 30"},
                                .timeout = std::chrono::milliseconds(200),
                                .capture_output = capture});
        ASSERT_TRUE(run);
        EXPECT_TRUE(run->timed_out);
        EXPECT_FALSE(run->success());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
            << "the tool's own children hold no pipe open past the kill";
    }
}

TEST(ChildProcess, AToolNotInPathIsAStartFailureWithTheOsText) {
    auto run = run_process({.argv = {"quorvel-no-such-tool"}});
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().display(), "runtime error: No such file or directory (os error 2)");
}

TEST(ChildProcess, TheBridgeTokenNeverReachesATool) {
    ::setenv("TARNEL_BRIDGE_TOKEN", "a-token-of-at-least-thirty-two-characters", 1);
    ::setenv("QUORVEL_TEST_KEPT", "kept", 1);
    auto run = run_process({.argv = {"sh", "-c", "printf '%s %s' \"${TARNEL_BRIDGE_TOKEN-unset}\" \"$QUORVEL_TEST_KEPT\""}});
    ::unsetenv("TARNEL_BRIDGE_TOKEN");
    ASSERT_TRUE(run);
    EXPECT_EQ(run->standard_output, "unset kept");
}

}  // namespace
}  // namespace tarnel::platform
