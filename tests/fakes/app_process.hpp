#pragma once
// The real quorvel binary as a child process in headless mode, for integration tests: its own
// HOME, a free bridge port, standard output and error captured.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <sys/types.h>

namespace tarnel::testing {

class AppProcess {
public:
    // Starts `binary` (tests pass QUORVEL_BINARY) with HOME, TARNEL_SHELL=headless,
    // TARNEL_BRIDGE_PORT=0 and `extra_env` on top of this process's environment (DISPLAY and
    // WAYLAND_DISPLAY removed), in `home` as its working folder.
    AppProcess(const std::filesystem::path& binary, const std::filesystem::path& home,
               const std::map<std::string, std::string>& extra_env = {});
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;
    // Kills the child if it still runs.
    ~AppProcess();

    // Waits for the "Quorvel UI: ..." line and answers the URL, or nothing if the child ended first.
    std::optional<std::string> wait_for_ui_url(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits for the child to end; its exit status (128 + signal when killed), or nothing on timeout.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    [[nodiscard]] const std::string& out() const { return out_; }
    [[nodiscard]] const std::string& err() const { return err_; }

private:
    // Reads what the child wrote, for at most `timeout`; false when both pipes are closed.
    bool pump(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    std::optional<int> status_;
};

}  // namespace tarnel::testing
