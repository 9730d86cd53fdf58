// The desktop windows: built hidden from their configuration, each with one web view of its
// page; a close request is the program's to decide.
#include <algorithm>

#include <fmt/format.h>

#include "platform/gtk/bridge_script.hpp"
#include "platform/gtk/desktop_shell.hpp"
#include "platform/gtk/page_scheme.hpp"
#include "util/log.hpp"

namespace tarnel::platform::gtk {

namespace {

constexpr std::string_view kLogTarget = "tarnel_app_lib::platform::gtk";
constexpr int kMaxPageRestarts = 3;

using Window = GtkShell::Window;

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto* window = static_cast<Window*>(data);
    // TRUE tells WebKit that the decision has been made here, FALSE leaves it to the default
    // handling. A page asking for a new window gets none, whatever the address.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (is_page_uri(uri)) return FALSE;
    // A file the page made itself (the diagnostics export) is saved, never navigated to.
    if (is_page_data_uri(uri)) {
        webkit_policy_decision_download(decision);
        return TRUE;
    }
    // The address is the page's to choose: shortened, and without line breaks that could fake log lines.
    std::string shown = uri ? uri : "";
    if (shown.size() > 200) shown = shown.substr(0, 200) + "…";
    // The bytes of the added "…" are all above 0x7f, so this loop leaves them alone.
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    log::warn(kLogTarget, "window `{}` refused to navigate to {}", window->label, shown);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    // A new document has no listeners yet, and nothing to draw until it has loaded.
    if (event == WEBKIT_LOAD_COMMITTED) {
        // Counts left from the old document would make deliver send events to a page that has not
        // asked for them. The new one has to send its listen messages again.
        window->listeners.clear();
        window->page_loaded = false;
    }
    if (event == WEBKIT_LOAD_FINISHED) window->shell->on_page_loaded(*window);
}

gboolean on_draw_cover(GtkWidget*, cairo_t* cr, gpointer data) {
    if (cairo_surface_t* image = static_cast<Window*>(data)->cover_image) {
        cairo_set_source_surface(cr, image, 0, 0);
        cairo_paint(cr);
    }
    // FALSE lets GTK go on with its own drawing. Without a cover image nothing is painted here.
    return FALSE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* window = static_cast<Window*>(data);
    log::error(kLogTarget, "the page of window `{}` ended ({})", window->label,
               reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crash");
    window->listeners.clear();
    // The count is compared before it is raised: at 0, 1 and 2 the page is reloaded, at 3 it stays
    // ended. This keeps a page that crashes on every load from reloading forever.
    if (window->page_restarts++ < kMaxPageRestarts) webkit_web_view_reload(view);
}

gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer data) {
    // The press is remembered because the page's "drag" message arrives later, without the button,
    // root position and time that gtk_window_begin_move_drag needs.
    auto& press = static_cast<Window*>(data)->press;
    if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
    if (event->type == GDK_BUTTON_PRESS) {
        press = {event->button, event->x_root, event->y_root, event->time, true};
    } else if (event->type == GDK_BUTTON_RELEASE) {
        press.held = false;
    }
    // FALSE passes the event on, so the page still gets its clicks.
    return FALSE;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->shell->on_page_message(*window, value, reply);
    // TRUE means the message is handled, though the answer may come later: on_page_message keeps
    // its own reference to the reply.
    return TRUE;
}

// The caller owns the returned reference and must release it once the view holds its own.
WebKitSettings* page_settings() {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_modal_dialogs(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    return settings;
}

}  // namespace

// Gives null for an unknown label. The pointer is owned by windows_, so look it up again rather
// than keep it across calls that may close windows.
GtkShell::Window* GtkShell::find(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

bool GtkShell::has_window(std::string_view label) { return find(label) != nullptr; }

// Builds the window hidden and loads its page. A label already in use counts as success and leaves
// that window as it is, even if the new configuration differs. It needs app_, which run creates,
// so it cannot work before then. The record enters windows_ as the last step, so a build that
// fails leaves nothing behind for find.
Result<> GtkShell::build_window(const config::WindowConfig& config) {
    if (find(config.label)) return {};
    if (!app_) return fail(AppError::shell(fmt::format("cannot build window `{}`: the shell is not running", config.label)));
    auto window = std::make_unique<Window>();
    window->shell = this;
    window->label = config.label;

    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtk_window = GTK_WINDOW(widget);
    window->widget = widget;
    gtk_window_set_application(gtk_window, app_);
    gtk_window_set_title(gtk_window, config.title.c_str());
    gtk_window_set_default_size(gtk_window, config.width, config.height);
    if (!config.resizable) {
        gtk_window_set_resizable(gtk_window, FALSE);
        // GTK gives a window that cannot be resized the size its content asks for and ignores the
        // default size, so the configured size must be requested explicitly.
        gtk_widget_set_size_request(widget, config.width, config.height);
    }
    if (config.min_width || config.min_height) {
        GdkGeometry geometry{};
        // A missing bound becomes 0, which does not restrict: a min_width of 300 alone allows 300
        // wide and any height.
        geometry.min_width = config.min_width.value_or(0);
        geometry.min_height = config.min_height.value_or(0);
        gtk_window_set_geometry_hints(gtk_window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(gtk_window, config.decorations);
    gtk_window_set_keep_above(gtk_window, config.always_on_top);
    gtk_window_set_skip_taskbar_hint(gtk_window, config.skip_taskbar);
    gtk_window_set_skip_pager_hint(gtk_window, config.skip_taskbar);
    // A notice outside the window list must not take the keyboard from what the user is doing.
    if (config.skip_taskbar) gtk_window_set_focus_on_map(gtk_window, FALSE);

    // See-through only where a compositor can show what lies behind.
    bool transparent = false;
    GdkScreen* screen = gtk_widget_get_screen(widget);
    if (config.transparent && gdk_screen_is_composited(screen)) {
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
            // The visual has to be chosen before the widget is realized further down; a realized
            // window keeps the one it has. App-paintable stops the theme from filling the
            // background.
            gtk_widget_set_visual(widget, visual);
            gtk_widget_set_app_paintable(widget, TRUE);
            transparent = true;
        }
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageChannel, nullptr)) {
        g_object_unref(content);
        gtk_widget_destroy(widget);
        return fail(AppError::shell(fmt::format("cannot build window `{}`: no page bridge", config.label)));
    }
    // The detail after "::" has to match the name registered as kMessageChannel, otherwise the
    // signal never reaches on_script_message.
    g_signal_connect(content, "script-message-with-reply-received::tarnel", G_CALLBACK(on_script_message), window.get());
    WebKitSettings* settings = page_settings();
    // The context and the content manager can be given to a web view only at construction, hence
    // g_object_new with properties.
    window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                                content, "settings", settings, nullptr));
    // The view now holds its own references to both, so the local ones are given up.
    g_object_unref(settings);
    g_object_unref(content);
    if (transparent) {
        // A web view fills its background with an opaque colour by default, which would hide the
        // transparent window behind it.
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(window->view, &clear);
    }
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(on_decide_policy), window.get());
    g_signal_connect(window->view, "load-changed", G_CALLBACK(on_load_changed), window.get());
    g_signal_connect(window->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), window.get());
    g_signal_connect(window->view, "button-press-event", G_CALLBACK(on_button), window.get());
    g_signal_connect(window->view, "button-release-event", G_CALLBACK(on_button), window.get());
    // The view over the page as drawn before the window appeared: where the view has no frame
    // of its own yet it draws nothing, and that drawing shows through instead of an empty window.
    GtkWidget* overlay = gtk_overlay_new();
    window->cover = gtk_drawing_area_new();
    g_signal_connect(window->cover, "draw", G_CALLBACK(on_draw_cover), window.get());
    gtk_container_add(GTK_CONTAINER(overlay), window->cover);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), GTK_WIDGET(window->view));
    gtk_container_add(GTK_CONTAINER(widget), overlay);
    // The contents are shown but the top-level window is not, so nothing appears until show is
    // called.
    gtk_widget_show(GTK_WIDGET(window->view));
    gtk_widget_show(window->cover);
    gtk_widget_show(overlay);
    window->transparent = transparent;

    g_signal_connect(widget, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* w = static_cast<Window*>(data);
                         // TRUE stops GTK from destroying the window, FALSE lets its default
                         // handler do so.
                         return w->shell->on_delete(*w) ? TRUE : FALSE;
                     }), window.get());

    // The widget is not realized yet, so center_window finds no surface and uses the primary
    // monitor, or the first one if none is primary.
    if (config.center) center_window(*window);
    // The hidden page lays out at the window's size, so that it can be drawn before it is shown.
    gtk_widget_realize(widget);
    GtkRequisition natural{};
    gtk_widget_get_preferred_size(widget, nullptr, &natural);
    // The larger of the configured and the natural size wins in each direction: 400 by 300
    // configured with a natural size of 420 by 200 gives 420 by 300.
    GtkAllocation allocation{0, 0, std::max(config.width, natural.width), std::max(config.height, natural.height)};
    gtk_widget_size_allocate(widget, &allocation);
    webkit_web_view_load_uri(window->view, page_uri(config.url).c_str());
    // Moving the pointer into the map leaves the record at the same address, so the raw pointers
    // given to the signal handlers above stay valid.
    windows_.emplace(config.label, std::move(window));
    return {};
}

bool GtkShell::on_delete(Window& window) {
    // True from the program means it keeps the window, and the close goes no further.
    if (handlers_.on_close_requested(window.label)) return true;
    // Not kept: the window goes away. Its record stays allocated, since signals may still name it.
    auto it = windows_.find(window.label);
    // Looked up after the program's handler has returned, since that handler may have changed the
    // map. Once erased, the label is unknown to find and may be built anew.
    if (it != windows_.end()) {
        // release must come before erase, which would otherwise free the record while the signal
        // handlers still point to it.
        Window* record = it->second.release();
        windows_.erase(it);
        g_signal_connect(record->widget, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             auto* w = static_cast<Window*>(data);
                             // The cleared view is what on_page_message and deliver test before
                             // they use a window, so late messages and events for a closed one are
                             // turned away.
                             w->widget = nullptr;
                             w->view = nullptr;
                         }), record);
    }
    return false;
}

void GtkShell::center_window(Window& window) {
    GtkWindow* gtk_window = GTK_WINDOW(window.widget);
    GdkDisplay* display = gtk_widget_get_display(window.widget);
    GdkWindow* surface = gtk_widget_get_window(window.widget);
    // A realized window is centred on the monitor it is on, one not yet realized on the primary
    // monitor.
    GdkMonitor* monitor = surface ? gdk_display_get_monitor_at_window(display, surface)
                                  : gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0;
    int height = 0;
    gtk_window_get_size(gtk_window, &width, &height);
    // Centres within the work area, which leaves out panels. For an area of 1920 by 1053 at (0,
    // 27) and a window of 800 by 600 this is x = 560 and y = 27 + 226 = 253. A window larger than
    // the area starts at its top left corner, so the title bar stays in reach.
    gtk_window_move(gtk_window, area.x + std::max(0, (area.width - width) / 2),
                    area.y + std::max(0, (area.height - height) / 2));
}

// Declares w in the calling method and returns an error from it for an unknown label. It expands
// to two statements, so it cannot be the body of an if without braces.
#define TARNEL_WINDOW_OR_FAIL(w, label)                                                     \
    Window* w = find(label);                                                                \
    if (!w) return fail(AppError::shell(fmt::format("window `{}` not found", label)))

namespace {
// A window that is not realized has no surface and counts as not minimized.
bool iconified(const Window& window) {
    GdkWindow* surface = gtk_widget_get_window(window.widget);
    return surface && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED);
}
}  // namespace

Result<> GtkShell::show(std::string_view label) {
    TARNEL_WINDOW_OR_FAIL(w, label);
    // GTK counts a minimized window as visible too, so show does not bring one back; that takes
    // unminimize.
    if (!gtk_widget_get_visible(w->widget)) begin_showing(*w);
    return {};
}

Result<> GtkShell::hide(std::string_view label) {
    TARNEL_WINDOW_OR_FAIL(w, label);
    // Clearing both fields calls off a showing still in progress: is_visible turns false at once,
    // and a focus requested meanwhile is forgotten.
    w->showing = 0;
    w->present_when_shown = false;
    end_cover(*w);
    gtk_widget_hide(w->widget);
    return {};
}

Result<> GtkShell::center(std::string_view label) {
    TARNEL_WINDOW_OR_FAIL(w, label);
    center_window(*w);
    return {};
}

Result<> GtkShell::set_focus(std::string_view label) {
    TARNEL_WINDOW_OR_FAIL(w, label);
    // Presenting maps the window: one being shown comes forward once it appears.
    if (w->showing) {
        w->present_when_shown = true;
        return {};
    }
    gtk_window_present(GTK_WINDOW(w->widget));
    return {};
}

Result<> GtkShell::unminimize(std::string_view label) {
    TARNEL_WINDOW_OR_FAIL(w, label);
    gtk_window_deiconify(GTK_WINDOW(w->widget));
    return {};
}

Result<bool> GtkShell::is_visible(std::string_view label) {
    TARNEL_WINDOW_OR_FAIL(w, label);
    // A minimized window is not visible, as on the other shells; it still counts as on screen.
    // One being shown is visible already: it appears once its page is drawn.
    return w->showing != 0 || (gtk_widget_get_visible(w->widget) && !iconified(*w));
}

Result<bool> GtkShell::is_minimized(std::string_view label) {
    TARNEL_WINDOW_OR_FAIL(w, label);
    return iconified(*w);
}

#undef TARNEL_WINDOW_OR_FAIL

}  // namespace tarnel::platform::gtk
