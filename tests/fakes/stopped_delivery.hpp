#pragma once
// A copy or a download in a child process (tests/tools/copy_until_gap, download_until_gap)
// stopped inside the delivery of its file at a step of fileio/delivery.hpp, for a test to kill it
// there as a crash or a pulled plug would.
#include <filesystem>
#include <string>

#include <sys/types.h>

#include "fakes/temp_home.hpp"

namespace tarnel::testing {

class StoppedDelivery {
public:
    // Runs `tool STEP FROM TO` and waits until it has printed its step's line or ended.
    StoppedDelivery(const std::string& tool, const std::string& step, const std::filesystem::path& from,
                    const std::filesystem::path& to);
    StoppedDelivery(const StoppedDelivery&) = delete;
    StoppedDelivery& operator=(const StoppedDelivery&) = delete;
    ~StoppedDelivery();

    // "STEP PATH" as the child printed it at the step, or empty when it ended first.
    [[nodiscard]] const std::string& step() const { return step_; }
    // SIGKILL, nothing left to the program to tidy; true when that is what ended it.
    bool kill();

private:
    TempDir scratch_;
    pid_t pid_ = 0;
    std::string step_;
};

}  // namespace tarnel::testing
