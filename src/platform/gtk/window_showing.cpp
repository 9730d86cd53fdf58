// Showing a window with its page as it stands. A web view draws nothing while its window is
// hidden, and a window shown as it is stays an empty box until the page has painted. So a showing
// first lets the page take in the answers on their way (a transfers window opened for a batch just
// started lists it), draws the page as it then stands, and only then maps the window, with that
// drawing under the view, where it shows until the view has a frame of its own. Every wait has a
// bound: a page that does not answer never keeps its window hidden.
#include <memory>

#include "platform/gtk/desktop_shell.hpp"

namespace tarnel::platform::gtk {

namespace {

// Past this a showing maps its window as it is. Answers come in a few milliseconds; the bounds
// matter only on a machine so loaded that the window would have stayed an empty box as long.
constexpr guint kMostWaitForPageMs = 2000;
// How long the page's own answers may hold its drawing back.
constexpr gint32 kMostSettleMs = 1000;
// The drawing is let go once the view has painted for a while (it is hidden under the view's
// frames by then), or past this when the page never says so.
constexpr guint kMostCoverMs = 3000;
constexpr int kFramesBeforeUncover = 30;

struct Step {
    GtkShell* shell;
    std::string label;
    unsigned showing;
    int frames = 0;
};

gpointer new_step(GtkShell* shell, const std::string& label, unsigned showing) {
    return new Step{shell, label, showing};
}
void delete_step(gpointer step) { delete static_cast<Step*>(step); }

constexpr const char* kSettleBody = "var settle = window.__TARNEL_IPC_SETTLE__; return settle ? settle(cap) : null;";

}  // namespace

void GtkShell::begin_showing(Window& window) {
    if (window.showing) return;
    window.showing = ++window.generation;
    g_timeout_add_full(G_PRIORITY_DEFAULT, kMostWaitForPageMs, +[](gpointer data) -> gboolean {
        const auto* step = static_cast<Step*>(data);
        step->shell->finish_showing(step->label, step->showing);
        return G_SOURCE_REMOVE;
    }, new_step(this, window.label, window.showing), delete_step);
    if (window.page_loaded) settle_page(window);
}

void GtkShell::on_page_loaded(Window& window) {
    window.page_loaded = true;
    if (window.showing) settle_page(window);
}

void GtkShell::settle_page(Window& window) {
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "cap", g_variant_new_int32(kMostSettleMs));
    webkit_web_view_call_async_javascript_function(
        window.view, kSettleBody, -1, g_variant_builder_end(&arguments), nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Step> step(static_cast<Step*>(data));
            // A page without the interface, or one that failed, is drawn all the same.
            if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr))
                g_object_unref(value);
            step->shell->draw_cover(step->label, step->showing);
        },
        new_step(this, window.label, window.showing));
}

void GtkShell::draw_cover(const std::string& label, unsigned showing) {
    Window* window = find(label);
    if (!window || window->showing != showing) return;
    webkit_web_view_get_snapshot(
        window->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
        window->transparent ? WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND : WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Step> step(static_cast<Step*>(data));
            cairo_surface_t* image = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            Window* window = step->shell->find_window(step->label);
            if (!window || window->showing != step->showing) {
                if (image) cairo_surface_destroy(image);
                return;
            }
            if (window->cover_image) cairo_surface_destroy(window->cover_image);
            window->cover_image = image;
            step->shell->finish_showing(step->label, step->showing);
        },
        new_step(this, label, showing));
}

void GtkShell::finish_showing(const std::string& label, unsigned showing) {
    Window* window = find(label);
    if (!window || window->showing != showing) return;
    window->showing = 0;
    if (window->cover_image) {
        gtk_widget_queue_draw(window->cover);
        g_timeout_add_full(G_PRIORITY_DEFAULT, kMostCoverMs, +[](gpointer data) -> gboolean {
            const auto* step = static_cast<Step*>(data);
            if (Window* w = step->shell->find_window(step->label); w && w->generation == step->showing)
                step->shell->end_cover(*w);
            return G_SOURCE_REMOVE;
        }, new_step(this, label, window->generation), delete_step);
    }
    gtk_widget_show(window->widget);
    if (window->present_when_shown) {
        window->present_when_shown = false;
        gtk_window_present(GTK_WINDOW(window->widget));
    }
}

void GtkShell::on_page_painted(Window& window) {
    if (!window.cover_image || !window.view) return;
    gtk_widget_add_tick_callback(GTK_WIDGET(window.view), +[](GtkWidget*, GdkFrameClock*, gpointer data) -> gboolean {
        auto* step = static_cast<Step*>(data);
        if (++step->frames < kFramesBeforeUncover) return G_SOURCE_CONTINUE;
        if (Window* w = step->shell->find_window(step->label); w && w->generation == step->showing)
            step->shell->end_cover(*w);
        return G_SOURCE_REMOVE;
    }, new_step(this, window.label, window.generation), delete_step);
}

void GtkShell::end_cover(Window& window) {
    if (!window.cover_image) return;
    cairo_surface_destroy(window.cover_image);
    window.cover_image = nullptr;
    if (window.cover) gtk_widget_queue_draw(window.cover);
}

}  // namespace tarnel::platform::gtk
