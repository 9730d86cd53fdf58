#pragma once
// Runs a tool found through PATH with an argument vector (never a shell string), waits for it
// and, when asked, kills it after a time-out so a hanging tool cannot hold its caller for ever.
// A tool that is only started (a browser) is not waited for; its exit is still reaped.
// A tool being waited for ends with the program, however it hangs.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace tarnel::platform {

struct ProcessOptions {
    std::vector<std::string> argv;                 // argv[0] is looked up in PATH
    std::optional<std::chrono::milliseconds> timeout;
    bool capture_output = true;                    // false: standard streams inherited
    // false: answers once the tool has started, its standard streams on /dev/null; the outcome
    // is empty and the exit is collected in the background.
    bool wait = true;
    // Killed when the program quits while it still runs. Off for a tool that may become what
    // the user works in (xdg-open can run the file manager itself); a tool that is only
    // started is never ended.
    bool ends_with_program = true;
};

// How long a killed tool is given to die before it is left to be collected in the background.
inline constexpr std::chrono::milliseconds kReapGrace{500};

struct ProcessOutcome {
    std::optional<int> exit_code;   // absent when ended by a signal
    int signal = 0;
    bool timed_out = false;         // killed after the time-out
    std::string standard_output;
    std::string standard_error;

    [[nodiscard]] bool success() const { return exit_code && *exit_code == 0; }
};

// Fails only when the process cannot be started; the error is the OS text
// ("No such file or directory (os error 2)").
[[nodiscard]] Result<ProcessOutcome> run_process(const ProcessOptions& options);

// Kills every waited-for tool that still runs, with whatever it started; called at quit.
void end_child_processes();

}  // namespace tarnel::platform
