/*
 * Starts the GTK shell and runs its main loop, from opening the display to quitting or
 * relaunching. make_gtk_shell must initialise GTK before the constructor makes the web context
 * that the windows share; run then creates the application, whose first activation calls the
 * program's on_ready. Work from other threads enters through post_to_main and runs on the main
 * thread in drain_main_queue; emit and emit_to take the same way to reach deliver. queue_mutex_
 * guards the task queue, its drain_scheduled_ flag and exit_status_, the status that run returns.
 */
#include "platform/gtk/gtk_shell.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "platform/gtk/bridge_script.hpp"
#include "platform/gtk/desktop_shell.hpp"
#include "platform/gtk/page_scheme.hpp"
#include "platform/paths.hpp"
#include "platform/relaunch.hpp"
#include "platform/shell_common.hpp"

namespace tarnel::platform {

Result<std::unique_ptr<Shell>> make_gtk_shell(const config::AppConfig& config, const Settings& settings) {
    // Unlike gtk_init, the check returns false instead of ending the process, so the caller gets
    // an error it can report. With WAYLAND_DISPLAY unset or empty and DISPLAY set to ":0", the
    // text reads "cannot open the display :0".
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("WAYLAND_DISPLAY");
        if (!display || !*display) display = std::getenv("DISPLAY");
        return fail(AppError::shell(fmt::format("cannot open the display {}", display ? display : "")));
    }
    return std::unique_ptr<Shell>(new gtk::GtkShell(config, settings));
}

}  // namespace tarnel::platform

namespace tarnel::platform::gtk {

GtkShell::GtkShell(const config::AppConfig& config, const Settings& settings)
    : config_(config), settings_(settings), key_(random_launch_key()) {
    // Ephemeral: the pages keep nothing on disk between starts.
    context_ = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The pages get their launch key through this script, and on_page_message compares it with the
    // same key_; changing key_ later would shut out pages already loaded.
    register_page_scheme(context_, config_, bridge_script(key_, settings_.page_probe));
    g_signal_connect(context_, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer self) {
                         static_cast<GtkShell*>(self)->on_download_started(download);
                     }), this);
}

GtkShell::~GtkShell() {
    tray_.reset();
    // Destroying a widget sends no delete-event, so the program is not asked about closing here.
    // The views go before the context they were built on.
    for (auto& [label, window] : windows_)
        if (window->widget) gtk_widget_destroy(window->widget);
    if (context_) g_object_unref(context_);
    if (app_) g_object_unref(app_);
}

std::string GtkShell::application_id() const {
    // One application per data folder, as the instance lock has it: FNV-1a of the folder's path.
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : app_support_folder().string()) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    // The "d" is needed: a part of an application id may not begin with a digit, and the hash
    // often does. It is padded to 16 hex digits, so a path of just "a" would end in
    // ".daf63dc4c8601ec8c".
    return fmt::format("{}.d{:016x}", kIdentifier, hash);
}

int GtkShell::run(ShellHandlers handlers) {
    mark_main_thread();
    handlers_ = std::move(handlers);
    const std::string id = application_id();
    app_ = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                         static_cast<GtkShell*>(self)->on_activate();
                     }), this);

    // The application menu's two entries: Quit, and closing a window the way its button does.
    GSimpleAction* quit = g_simple_action_new("quit", nullptr);
    g_signal_connect(quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
                         static_cast<GtkShell*>(self)->request_exit(0);
                     }), this);
    GSimpleAction* close = g_simple_action_new("close-window", nullptr);
    g_signal_connect(close, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer app) {
                         // gtk_window_close raises delete-event, so the shortcut passes through
                         // on_delete and the program may keep the window.
                         if (GtkWindow* active = gtk_application_get_active_window(GTK_APPLICATION(app)))
                             gtk_window_close(active);
                     }), app_);
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(quit));
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(close));
    g_object_unref(quit);
    g_object_unref(close);
    const char* quit_keys[] = {"<Primary>q", nullptr};
    const char* close_keys[] = {"<Primary>w", nullptr};
    gtk_application_set_accels_for_action(app_, "app.quit", quit_keys);
    gtk_application_set_accels_for_action(app_, "app.close-window", close_keys);

    std::string program = settings_.argv.empty() ? std::string("quorvel") : settings_.argv.front();
    // Just the program name goes to GLib, which therefore never tries to parse the program's own
    // options and simply activates.
    char* argv[] = {program.data(), nullptr};
    const int status = g_application_run(G_APPLICATION(app_), 1, argv);
    tray_.reset();
    std::lock_guard lock(queue_mutex_);
    // Not ready: this start handed over to the instance already running, which shows itself.
    return exit_status_.value_or(status);
}

void GtkShell::on_activate() {
    // A later start with the same application id activates this instance over the bus. From the
    // second activation on, that becomes a Reopen event and on_ready is not called again.
    if (ready_) {
        handlers_.on_run_event(RunEvent{RunEventKind::Reopen, any_window_visible()});
        return;
    }
    ready_ = true;
    // Without this hold the application would end once its last window is gone, even with a tray
    // icon still up.
    g_application_hold(G_APPLICATION(app_));
    if (!handlers_.on_ready()) {
        {
            std::lock_guard lock(queue_mutex_);
            // Set without looking at an earlier value: a failed on_ready exits with 1 even if it
            // asked for another status itself.
            exit_status_ = 1;
        }
        g_application_quit(G_APPLICATION(app_));
    }
}

bool GtkShell::any_window_visible() {
    for (const auto& [label, window] : windows_)
        if (auto visible = is_visible(label); visible && *visible) return true;
    return false;
}

void GtkShell::post_to_main(std::function<void()> task) {
    bool schedule = false;
    {
        std::lock_guard lock(queue_mutex_);
        queue_.push_back(std::move(task));
        // Just the post that finds no drain pending adds an idle source. Three posts before the
        // loop gets to run make one source and one drain of three tasks.
        schedule = !drain_scheduled_;
        drain_scheduled_ = true;
    }
    // One idle source drains the whole queue, so tasks run in the order they were posted.
    if (schedule)
        g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, +[](gpointer self) -> gboolean {
            static_cast<GtkShell*>(self)->drain_main_queue();
            return G_SOURCE_REMOVE;
        }, this, nullptr);
}

void GtkShell::drain_main_queue() {
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard lock(queue_mutex_);
        // The tasks are taken out under the lock and run outside it, so a task may itself call
        // post_to_main without deadlock. As the flag is already cleared, such a post schedules a
        // new drain.
        tasks.swap(queue_);
        drain_scheduled_ = false;
    }
    for (auto& task : tasks) task();
}

void GtkShell::request_exit(int status) {
    {
        std::lock_guard lock(queue_mutex_);
        // The first request wins: request_exit(3) followed by request_exit(0) makes run return 3.
        if (!exit_status_) exit_status_ = status;
    }
    // Quitting from an idle source lets request_exit be called on any thread and from inside a
    // handler. Its high priority puts it ahead of a drain that is still waiting.
    g_idle_add_full(G_PRIORITY_HIGH, +[](gpointer self) -> gboolean {
        if (GtkApplication* app = static_cast<GtkShell*>(self)->app_) g_application_quit(G_APPLICATION(app));
        return G_SOURCE_REMOVE;
    }, this, nullptr);
}

void GtkShell::restart() {
    // Give up the application's bus name first, so the new start becomes the first instance
    // instead of handing over to this one as it goes away.
    if (app_) {
        if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_))) {
            const std::string id = application_id();
            // Waits at most 2000 ms for the bus. A failed call gives null, and the restart goes on
            // regardless.
            GVariant* released = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                g_variant_new("(s)", id.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            if (released) g_variant_unref(released);
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        }
    }
    tray_.reset();
    relaunch_process(settings_.argv);
}

Result<> GtkShell::set_activation_policy(ActivationPolicy policy) {
    // Linux desktops have no Dock: the policy is recorded for the window manager's decisions.
    policy_ = policy;
    return {};
}

Result<> GtkShell::set_tray(TrayIcon icon) {
    // The old icon goes first: the new one takes the same file.
    tray_.reset();
    auto tray = TrayIndicator::create(icon, [this](const std::string& id) { handlers_.on_tray_menu(id); });
    // On failure the shell is left without an icon, because the old one is already gone.
    if (!tray) return fail(tray.error());
    tray_ = std::move(*tray);
    return {};
}

Result<> GtkShell::emit(std::string_view event, const Json& payload) {
    queue_event(std::nullopt, event, payload);
    return {};
}

Result<> GtkShell::emit_to(std::string_view label, std::string_view event, const Json& payload) {
    queue_event(std::string(label), event, payload);
    return {};
}

void GtkShell::queue_event(std::optional<std::string> label, std::string_view event, const Json& payload) {
    // Turned into text on the calling thread, so the task holds no reference to the caller's
    // payload.
    std::string text = page_json_text(payload);
    post_to_main([this, label = std::move(label), event = std::string(event), text = std::move(text)] {
        // The windows are looked up when the task runs, not when the event is emitted: one closed
        // in between is passed over, one built in between is included. An absent label means every
        // window.
        for (auto& [name, window] : windows_)
            if (!label || name == *label) deliver(*window, event, text);
    });
}

}  // namespace tarnel::platform::gtk
