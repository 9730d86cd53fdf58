/*
 * Puts an icon with a menu into the desktop's tray. Creation checks the PNG, writes it to a file
 * named after the process, builds the GTK menu and only then makes the indicator that refers to
 * both. A chosen entry travels from its GTK signal through a small heap record to the callback
 * kept in the object. When a step fails after the object exists, its destructor takes back what
 * was done so far.
 */
#include "platform/gtk/tray_indicator.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <libayatana-appindicator/app-indicator.h>

#include "platform/paths.hpp"
#include "platform/shell_common.hpp"
#include "platform/unique_fd.hpp"

namespace tarnel::platform::gtk {

namespace {

// Points at the callback inside the indicator object instead of copying it, so that object must
// outlive the menu entries and stay at its address.
struct ItemData {
    TrayIndicator::OnItem* on_item;
    std::string id;
};

// Files of starts that ended without removing theirs (a crash, a kill).
void remove_stale_icons(const std::filesystem::path& folder) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("tray-") || !name.ends_with(".png")) continue;
        // "tray-" has 5 characters and ".png" has 4, hence the 9: "tray-1234.png" is 13 long and
        // leaves the 4 digits "1234".
        const std::string digits = name.substr(5, name.size() - 9);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        const long pid = std::strtol(digits.c_str(), nullptr, 10);
        // Signal 0 delivers nothing and only asks whether the process exists. Just ESRCH counts as
        // gone: EPERM means a living process of another user, so its file stays. Zero and negative
        // numbers would address process groups.
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) ::unlink(entry.path().c_str());
    }
}

// The indicator host reads the image from a file; the folder is ours alone.
Result<std::filesystem::path> write_icon_file(std::string_view png) {
    const std::filesystem::path runtime = g_get_user_runtime_dir();
    const std::filesystem::path folder = runtime / kIdentifier;
    if (auto made = ensure_private_folder(folder, runtime); !made) return fail(made.error());
    remove_stale_icons(folder);
    const std::filesystem::path file = folder / fmt::format("tray-{}.png", ::getpid());
    // O_TRUNC empties a file left under the same process id, and O_NOFOLLOW makes the open fail if
    // the name is a symbolic link.
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(AppError::shell(fmt::format("cannot write the tray icon {}: {}", file.string(), os_error_text(errno))));
    std::string_view rest = png;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Kept before the close and the unlink, since either may overwrite `errno`.
            const int e = errno;
            fd.reset();
            ::unlink(file.c_str());
            return fail(AppError::shell(fmt::format("cannot write the tray icon {}: {}", file.string(), os_error_text(e))));
        }
        // A write may take less than it was given: 5000 of 8000 bytes taken leaves 3000 for the
        // next round.
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return file;
}

// "CmdOrCtrl+Q" as GTK writes it, "<Primary>q".
std::string gtk_accelerator(std::string_view accelerator) {
    // Parts before a plus become modifiers and the last part is the key in lower case, so
    // "CmdOrCtrl+Shift+Q" becomes "<Primary><Shift>q". A modifier outside the list adds nothing.
    std::string out;
    while (!accelerator.empty()) {
        const auto plus = accelerator.find('+');
        const std::string_view part = accelerator.substr(0, plus);
        if (plus == std::string_view::npos) {
            for (char c : part) out += static_cast<char>(g_ascii_tolower(c));
            break;
        }
        if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Cmd" || part == "Command") out += "<Primary>";
        else if (part == "Ctrl" || part == "Control") out += "<Control>";
        else if (part == "Shift") out += "<Shift>";
        else if (part == "Alt" || part == "Option") out += "<Alt>";
        accelerator.remove_prefix(plus + 1);
    }
    return out;
}

// Only displays the shortcut beside the text; no key is bound here. When GTK cannot parse the
// accelerator the key stays 0 and the label is left as it was.
void show_accelerator(GtkWidget* item, std::string_view accelerator) {
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(gtk_accelerator(accelerator).c_str(), &key, &mods);
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
    if (key != 0 && GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
}

}  // namespace

Result<std::unique_ptr<TrayIndicator>> TrayIndicator::create(const TrayIcon& icon, OnItem on_item) {
    if (auto checked = check_tray_png(icon.png); !checked) return fail(checked.error());
    std::unique_ptr<TrayIndicator> tray(new TrayIndicator());
    tray->on_item_ = std::move(on_item);
    auto file = write_icon_file(icon.png);
    if (!file) return fail(file.error());
    tray->icon_file_ = *file;

    tray->menu_ = gtk_menu_new();
    // A new menu has a floating reference. Sinking it makes this object an owner, matched by the
    // unref in the destructor.
    g_object_ref_sink(tray->menu_);
    tray->fill_menu(tray->menu_, icon.menu);
    gtk_widget_show_all(tray->menu_);

    // The image by its absolute path, not by name from a theme folder: without a status-notifier
    // host the library falls back to a status icon, and its theme-folder search reads past the
    // end of its list.
    const std::string icon_path = tray->icon_file_.string();
    tray->indicator_ = app_indicator_new(icon.id.c_str(), icon_path.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!tray->indicator_) return fail(AppError::shell("cannot create the tray icon"));
    app_indicator_set_icon_full(tray->indicator_, icon_path.c_str(), icon.tooltip.c_str());
    app_indicator_set_title(tray->indicator_, icon.tooltip.c_str());
    app_indicator_set_menu(tray->indicator_, GTK_MENU(tray->menu_));
    app_indicator_set_status(tray->indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return tray;
}

void TrayIndicator::fill_menu(GtkWidget* menu, const std::vector<TrayItem>& items) {
    for (const TrayItem& item : items) {
        GtkWidget* widget = nullptr;
        if (item.kind == TrayItem::Kind::Separator) {
            widget = gtk_separator_menu_item_new();
        } else {
            widget = gtk_menu_item_new_with_label(item.text.c_str());
            gtk_widget_set_sensitive(widget, item.enabled);
            if (item.kind == TrayItem::Kind::Submenu) {
                GtkWidget* submenu = gtk_menu_new();
                fill_menu(submenu, item.children);
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
            } else {
                if (!item.accelerator.empty()) show_accelerator(widget, item.accelerator);
                // The record belongs to the signal connection: GTK calls the second lambda to
                // delete it when the connection goes away with its widget.
                g_signal_connect_data(
                    widget, "activate",
                    G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                        auto* d = static_cast<ItemData*>(data);
                        (*d->on_item)(d->id);
                    }),
                    new ItemData{&on_item_, item.id},
                    [](gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }, GConnectFlags{});
            }
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
}

TrayIndicator::~TrayIndicator() {
    if (indicator_) {
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(indicator_);
    }
    if (menu_) {
        // Destroying the menu lets go of its entries and their handlers while `on_item_` still
        // exists; the unref then drops the reference taken at creation.
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
    }
    if (!icon_file_.empty()) ::unlink(icon_file_.c_str());
}

}  // namespace tarnel::platform::gtk
