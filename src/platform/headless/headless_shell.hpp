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

#include "platform/settings.hpp"
#include "platform/shell.hpp"

namespace httplib { class Server; struct Request; struct Response; }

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
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::string> queue;
        bool closed = false;
    };

    HeadlessShell(const config::AppConfig& config, const Settings& settings);
    void install_routes();
    [[nodiscard]] bool request_allowed(const httplib::Request& req, bool needs_token) const;
    void serve_call(const httplib::Request& req, httplib::Response& res);
    void serve_events(const httplib::Request& req, httplib::Response& res);
    void serve_log(const httplib::Request& req, httplib::Response& res);
    void serve_shell_action(const httplib::Request& req, httplib::Response& res);
    [[nodiscard]] Json state_snapshot();
    void deliver(const std::string* window, std::string frame);
    [[nodiscard]] Window* find(std::string_view label);

    const config::AppConfig& config_;
    Settings settings_;
    std::unique_ptr<httplib::Server> server_;
    std::thread server_thread_;
    int port_ = 0;
    std::string token_;
    ShellHandlers handlers_;

    std::mutex queue_mutex_;
    std::condition_variable queue_ready_;
    std::deque<std::function<void()>> queue_;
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
