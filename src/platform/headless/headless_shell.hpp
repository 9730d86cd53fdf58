/*
 * Declares a Shell whose windows are plain records in a map and whose way in is a LoopbackServer
 * it owns. Requests enter through serve with a reply object, which the more specific serve
 * functions take in shared form. State falls into three groups: a task queue with its mutex and
 * condition variable, the window, policy and tray state of the main thread, and a subscriber list
 * under its own mutex. create comes first; the handlers arrive later, with run.
 */
#pragma once
// The shell without a display: virtual windows with the desktop shell's state machine, and the
// pages, commands and events served on 127.0.0.1 to holders of the launch token. End-to-end
// tests drive the real process through it.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/headless/loopback_server.hpp"
#include "platform/settings.hpp"
#include "platform/shell.hpp"

namespace tarnel::platform {

class HeadlessShell final : public Shell {
public:
    // Binds the bridge; fails when the port cannot be had.
    [[nodiscard]] static Result<std::unique_ptr<HeadlessShell>> create(const config::AppConfig& config,
                                                                      const Settings& settings);
    ~HeadlessShell() override;

    int run(ShellHandlers handlers) override;
    [[nodiscard]] std::string_view name() const override { return "headless"; }

    bool has_window(std::string_view label) override;
    Result<> build_window(const config::WindowConfig& window) override;
    Result<> show(std::string_view label) override;
    Result<> hide(std::string_view label) override;
    Result<> center(std::string_view label) override;
    Result<> set_focus(std::string_view label) override;
    Result<> unminimize(std::string_view label) override;
    Result<bool> is_visible(std::string_view label) override;
    Result<bool> is_minimized(std::string_view label) override;
    Result<> set_activation_policy(ActivationPolicy policy) override;
    Result<> set_tray(TrayIcon icon) override;
    Result<> emit(std::string_view event, const Json& payload) override;
    Result<> emit_to(std::string_view label, std::string_view event, const Json& payload) override;
    void post_to_main(std::function<void()> task) override;
    void request_exit(int status) override;
    [[noreturn]] void restart() override;

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] const std::string& token() const { return token_; }

private:
    struct Window {
        bool visible = false;
        bool minimized = false;
        bool focused = false;
        int centered = 0;
    };
    struct Subscriber {
        std::string window;
        std::shared_ptr<HttpStream> stream;
    };
    using SharedReply = std::shared_ptr<HttpReply>;

    HeadlessShell(const config::AppConfig& config, const Settings& settings);
    // Has the shape of the server's HeadCheck: a returned response refuses the request before its
    // body is read, nullopt lets it pass.
    [[nodiscard]] std::optional<HttpResponse> check_head(const HttpRequest& req) const;
    void serve(HttpRequest&& req, HttpReply reply);
    [[nodiscard]] static std::optional<HttpResponse> serve_page(const config::AppConfig& config, std::string_view path);
    // The shared reply can be captured in a std::function, which needs copyable callables. If the
    // last holder lets go without answering, the reply's destructor has the connection closed.
    void serve_call(const HttpRequest& req, SharedReply reply);
    void serve_events(const HttpRequest& req, SharedReply reply);
    void serve_log(const HttpRequest& req, SharedReply reply);
    void serve_shell_command(const HttpRequest& req, SharedReply reply);
    void serve_shell_action(std::string action, SharedReply reply);
    void add_subscriber(const std::string& window, SharedReply reply);
    [[nodiscard]] Json state_snapshot();
    void deliver(const std::string* window, std::string frame);
    // The pointer leads into windows_ and stays valid until that entry is erased, since map nodes
    // do not move.
    [[nodiscard]] Window* find(std::string_view label);

    // Held by reference, so the caller's AppConfig must outlive the shell; the settings below are
    // a copy.
    const config::AppConfig& config_;
    Settings settings_;
    std::unique_ptr<LoopbackServer> server_;
    int port_ = 0;
    std::string token_;
    ShellHandlers handlers_;

    std::mutex queue_mutex_;
    std::condition_variable queue_ready_;
    std::deque<std::function<void()>> queue_;
    // Optional, so that an exit with status 0 differs from no exit status at all.
    std::optional<int> exit_status_;
    std::atomic<bool> stopping_{false};

    // Main thread only.
    std::map<std::string, Window, std::less<>> windows_;
    ActivationPolicy policy_ = ActivationPolicy::Regular;
    std::optional<TrayIcon> tray_;

    std::mutex subscribers_mutex_;
    std::vector<std::shared_ptr<Subscriber>> subscribers_;
};

}  // namespace tarnel::platform
