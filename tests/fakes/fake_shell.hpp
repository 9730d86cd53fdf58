#pragma once
// A shell for unit tests: windows as plain state, every call recorded in order, events kept,
// the main-thread queue run on demand.
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace tarnel::testing {

struct EmittedEvent {
    std::string target;   // empty: every window
    std::string event;
    Json payload;
};

class FakeShell final : public platform::Shell {
public:
    struct Window {
        bool visible = false;
        bool minimized = false;
        bool focused = false;
    };

    FakeShell() { mark_main_thread(); }

    int run(platform::ShellHandlers handlers) override;
    std::string_view name() const override { return "fake"; }

    bool has_window(std::string_view label) override;
    Result<> build_window(const config::WindowConfig& window) override;
    Result<> show(std::string_view label) override;
    Result<> hide(std::string_view label) override;
    Result<> center(std::string_view label) override;
    Result<> set_focus(std::string_view label) override;
    Result<> unminimize(std::string_view label) override;
    Result<bool> is_visible(std::string_view label) override;
    Result<bool> is_minimized(std::string_view label) override;
    Result<> set_activation_policy(platform::ActivationPolicy policy) override;
    Result<> set_tray(platform::TrayIcon icon) override;
    Result<> emit(std::string_view event, const Json& payload) override;
    Result<> emit_to(std::string_view label, std::string_view event, const Json& payload) override;
    void post_to_main(std::function<void()> task) override;
    void request_exit(int status) override;
    [[noreturn]] void restart() override;

    // Runs the tasks posted to the main thread so far.
    void run_posted();

    // Test controls.
    std::map<std::string, Window, std::less<>> windows;
    platform::ActivationPolicy policy = platform::ActivationPolicy::Regular;
    std::optional<platform::TrayIcon> tray;
    std::optional<int> exit_status;
    std::string failing_operation;   // "show:main", "hide:transfers", ...: that call fails

    [[nodiscard]] std::vector<std::string> calls() const;
    [[nodiscard]] std::vector<EmittedEvent> events() const;
    void clear_record();
    // Called on the emitting thread after each event to every window is recorded.
    void on_emit(std::function<void(const EmittedEvent&)> hook);

private:
    Result<> record(std::string call);

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<EmittedEvent> events_;
    std::deque<std::function<void()>> posted_;
    std::function<void(const EmittedEvent&)> on_emit_;
};

}  // namespace tarnel::testing
