#pragma once
// The tray icon on the desktop: a status-notifier item (libayatana-appindicator) whose image is
// the program's PNG written to a private runtime file, with the fixed menu. Removes its file
// when destroyed.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtk/gtk.h>

#include "platform/shell.hpp"

typedef struct _AppIndicator AppIndicator;

namespace tarnel::platform::gtk {

class TrayIndicator {
public:
    using OnItem = std::function<void(const std::string& id)>;

    // Main thread only; `on_item` is called on the main thread with the chosen item's id.
    [[nodiscard]] static Result<std::unique_ptr<TrayIndicator>> create(const TrayIcon& icon, OnItem on_item);
    TrayIndicator(const TrayIndicator&) = delete;
    TrayIndicator& operator=(const TrayIndicator&) = delete;
    ~TrayIndicator();

private:
    TrayIndicator() = default;
    void fill_menu(GtkWidget* menu, const std::vector<TrayItem>& items);

    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    std::filesystem::path icon_file_;
    OnItem on_item_;
};

}  // namespace tarnel::platform::gtk
