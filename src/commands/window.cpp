/*
 * Shows, hides and lists the application's windows and passes a text message from one to another.
 * A label given by the caller is first parsed into a window kind, so one that does not parse is
 * refused before any window is touched. The outcome of the window manager or shell call then
 * becomes the command's answer.
 */
#include "commands/window.hpp"

#include <chrono>

#include "app/args.hpp"
#include "platform/clock.hpp"
#include "windows/window_manager.hpp"

namespace tarnel::commands {

app::CommandOutcome cmd_show_window(app::App& app, const app::CommandContext& call) {
    TARNEL_ARG(label, app::required_arg<std::string>(call, "label"));
    auto kind = windows::parse_window_label(label);
    if (!kind) return std::unexpected(error_to_ipc(kind.error()));
    return app::answer(windows::show_window_by_kind(app, *kind));
}

app::CommandOutcome cmd_hide_window(app::App& app, const app::CommandContext& call) {
    TARNEL_ARG(label, app::required_arg<std::string>(call, "label"));
    auto kind = windows::parse_window_label(label);
    if (!kind) return std::unexpected(error_to_ipc(kind.error()));
    return app::answer(windows::hide_window_by_kind(app, *kind));
}

app::CommandOutcome cmd_get_window_states(app::App& app, const app::CommandContext&) {
    Json states = Json::array();
    for (std::string_view label : windows::kWindowLabels) {
        bool visible = false;
        // A window that does not exist is listed as not visible, without asking the shell, so each
        // known label gets an entry; a failed visibility query instead fails the whole command.
        if (app.shell.has_window(label)) {
            auto v = app.shell.is_visible(label);
            if (!v) return std::unexpected(error_to_ipc(v.error()));
            visible = *v;
        }
        Json state;
        state["label"] = label;
        state["visible"] = visible;
        states.push_back(state);
    }
    return states;
}

app::CommandOutcome cmd_send_to_window(app::App& app, const app::CommandContext& call) {
    // The sender is taken from the call itself, not from an argument, and goes out as `from`, so a
    // call without a window label cannot be served.
    if (call.window_label.empty())
        return std::unexpected(Json("command send_to_window must be called from a webview window"));
    TARNEL_ARG(target, app::required_arg<std::string>(call, "target"));
    TARNEL_ARG(message, app::required_arg<std::string>(call, "message"));
    auto kind = windows::parse_window_label(target);
    if (!kind) return std::unexpected(error_to_ipc(kind.error()));
    // Counted in bytes, not characters; a message of exactly kMaxMessageBytes still passes.
    if (message.size() > windows::kMaxMessageBytes)
        return std::unexpected(error_to_ipc(AppError::message_too_long(message.size(), windows::kMaxMessageBytes)));
    Json payload;
    payload["from"] = call.window_label;
    payload["message"] = message;
    payload["sentAtMs"] = platform::unix_millis(std::chrono::system_clock::now());
    return app::answer(app.shell.emit_to(windows::label_of(*kind), "window-message", payload));
}

}  // namespace tarnel::commands
