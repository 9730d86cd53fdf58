#pragma once
// The shell on a desktop: GTK 3 windows, each with a WebKitGTK view of its embedded page, the
// page bridge over script messages, close turned into the program's decision, and the tray.
// One GApplication per data folder, so a second start hands over to the first (a reopen).
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/gtk/tray_indicator.hpp"
#include "platform/settings.hpp"
#include "platform/shell.hpp"

namespace tarnel::platform::gtk {

class GtkShell final : public Shell {
public:
    GtkShell(const config::AppConfig& config, const Settings& settings);
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;
    ~GtkShell() override;

    int run(ShellHandlers handlers) override;
    [[nodiscard]] std::string_view name() const override { return "gtk"; }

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

    // The last primary-button press in a view: a drag region's move starts from it.
    struct Press {
        guint button = 0;
        double x_root = 0;
        double y_root = 0;
        guint32 time = 0;
        bool held = false;
    };
    struct Window {
        GtkShell* shell = nullptr;
        std::string label;
        GtkWidget* widget = nullptr;
        WebKitWebView* view = nullptr;
        std::map<std::string, int, std::less<>> listeners;   // event name -> listen calls
        Press press;
        int page_restarts = 0;
        // A hidden view draws nothing, so a window shown as it is would be an empty box until its
        // page paints. It maps instead once its page has settled and been drawn, and that drawing
        // covers the view until the view paints on its own.
        GtkWidget* cover = nullptr;
        cairo_surface_t* cover_image = nullptr;
        bool transparent = false;
        bool page_loaded = false;
        unsigned showing = 0;   // the showing under way, 0 when none
        unsigned generation = 0;
        bool present_when_shown = false;
    };

    // Page bridge (page_bridge.cpp), main thread.
    void on_page_message(Window& window, JSCValue* value, WebKitScriptMessageReply* reply);
    void deliver(Window& window, const std::string& event, const std::string& payload);

    // Showing a window with its page drawn (window_showing.cpp), main thread.
    void begin_showing(Window& window);
    void on_page_loaded(Window& window);
    void on_page_painted(Window& window);
    void settle_page(Window& window);
    void draw_cover(const std::string& label, unsigned showing);
    void finish_showing(const std::string& label, unsigned showing);
    void end_cover(Window& window);
    [[nodiscard]] Window* find_window(std::string_view label) { return find(label); }

    // The pages' downloads (page_downloads.cpp), main thread.
    void on_download_started(WebKitDownload* download);
    void tell_download_finished(const std::string& label, const Json& payload);

private:
    void on_activate();
    bool on_delete(Window& window);
    void center_window(Window& window);
    [[nodiscard]] bool any_window_visible();
    [[nodiscard]] Window* find(std::string_view label);
    void drain_main_queue();
    void queue_event(std::optional<std::string> label, std::string_view event, const Json& payload);
    [[nodiscard]] std::string application_id() const;

    const config::AppConfig& config_;
    Settings settings_;
    std::string key_;
    ShellHandlers handlers_;
    GtkApplication* app_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    bool ready_ = false;

    std::mutex queue_mutex_;
    std::deque<std::function<void()>> queue_;
    bool drain_scheduled_ = false;
    std::optional<int> exit_status_;

    // Main thread only.
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
    ActivationPolicy policy_ = ActivationPolicy::Regular;
    std::unique_ptr<TrayIndicator> tray_;
};

}  // namespace tarnel::platform::gtk
