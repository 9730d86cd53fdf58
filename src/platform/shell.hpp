#pragma once
// The web-view application shell as the core sees it: windows by label, the activation policy,
// the tray, events to pages, command calls from pages, run events and the main loop.
// Implementations: the desktop shell (GTK/WebKitGTK), the headless loopback bridge, and the
// fake shell of the tests. Window operations are main-thread operations; emit and post never block.
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/json.hpp"
#include "util/json_repeated_key.hpp"

#include "config/app_config.hpp"
#include "util/error.hpp"

namespace tarnel::platform {

enum class ActivationPolicy { Regular, Accessory };

// One call of a page: answered exactly once through `reply` (from any thread), unless the
// command never answers (a relaunch).
struct CommandCall {
    std::string name;
    Json args = Json::object();
    std::string window_label;   // empty when the caller is not one of our web-view windows
    std::function<void(bool ok, Json value)> reply;
    // A key the page gave twice in one object, when the shell read the arguments from text: the
    // dispatcher refuses such a call rather than take one of the two values.
    std::optional<util::RepeatedKey> repeated_key;
};

struct TrayItem {
    enum class Kind { Item, Separator, Submenu };
    Kind kind = Kind::Item;
    std::string id;
    std::string text;
    bool enabled = true;
    std::string accelerator;
    std::vector<TrayItem> children;
};

struct TrayIcon {
    std::string id;
    std::string_view png;
    bool template_image = true;
    std::string tooltip;
    std::vector<TrayItem> menu;
    bool menu_on_left_click = true;
};

enum class RunEventKind { Ready, Reopen, ExitRequested, Exit };
struct RunEvent {
    RunEventKind kind = RunEventKind::Ready;
    bool has_visible_windows = false;   // for Reopen
};

// A page's call of the updater ("updater:check", ...), already allowed for its window. It blocks
// for the network, so the program answers it later, from another thread.
struct UpdaterCall {
    std::string window_label;
    std::string command;
    Json args;
    std::function<void(bool ok, Json value)> reply;
};

struct ShellHandlers {
    // Called once when the loop is ready: creates the windows and runs the setup hook.
    // A false answer ends the loop with exit status 1 (the message is already written).
    std::function<bool()> on_ready;
    // The command dispatcher; false when the name is unknown.
    std::function<bool(CommandCall&&)> on_command;
    // The window-event listener for close requests; true when the close is prevented.
    std::function<bool(const std::string& label)> on_close_requested;
    std::function<void(const std::string& menu_id)> on_tray_menu;
    std::function<void(const RunEvent&)> on_run_event;
    std::function<void(UpdaterCall&&)> on_updater_call;
};

class Shell {
public:
    virtual ~Shell() = default;

    // Runs the event loop on the calling thread until an exit is requested; its status.
    virtual int run(ShellHandlers handlers) = 0;
    [[nodiscard]] virtual std::string_view name() const = 0;

    // Windows, by label; main thread only.
    [[nodiscard]] virtual bool has_window(std::string_view label) = 0;
    [[nodiscard]] virtual Result<> build_window(const config::WindowConfig& window) = 0;
    [[nodiscard]] virtual Result<> show(std::string_view label) = 0;
    [[nodiscard]] virtual Result<> hide(std::string_view label) = 0;
    [[nodiscard]] virtual Result<> center(std::string_view label) = 0;
    [[nodiscard]] virtual Result<> set_focus(std::string_view label) = 0;
    [[nodiscard]] virtual Result<> unminimize(std::string_view label) = 0;
    [[nodiscard]] virtual Result<bool> is_visible(std::string_view label) = 0;
    [[nodiscard]] virtual Result<bool> is_minimized(std::string_view label) = 0;
    [[nodiscard]] virtual Result<> set_activation_policy(ActivationPolicy policy) = 0;
    [[nodiscard]] virtual Result<> set_tray(TrayIcon icon) = 0;

    // Events to pages; any thread, never blocks, never calls back into program code.
    [[nodiscard]] virtual Result<> emit(std::string_view event, const Json& payload) = 0;
    [[nodiscard]] virtual Result<> emit_to(std::string_view label, std::string_view event,
                                           const Json& payload) = 0;

    // Runs `task` on the main thread, in order; never blocks.
    virtual void post_to_main(std::function<void()> task) = 0;
    // Ends the loop with `status` once control returns to it.
    virtual void request_exit(int status) = 0;
    // Replaces the process with a new start of the same binary, arguments and environment.
    [[noreturn]] virtual void restart() = 0;

    [[nodiscard]] bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

    // Runs `fn` on the main thread and waits for its result; runs it at once on the main thread.
    template <typename F>
    auto invoke_on_main(F&& fn) -> decltype(fn()) {
        using R = decltype(fn());
        if (on_main_thread()) return fn();
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
        auto result = task->get_future();
        post_to_main([task] { (*task)(); });
        return result.get();
    }

protected:
    void mark_main_thread() { main_thread_ = std::this_thread::get_id(); }

private:
    std::thread::id main_thread_ = std::this_thread::get_id();
};

}  // namespace tarnel::platform
