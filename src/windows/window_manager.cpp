#include "windows/window_manager.hpp"

#include <chrono>

#include "app/args.hpp"
#include "platform/clock.hpp"
#include "util/log.hpp"

namespace tarnel::windows {

using platform::ActivationPolicy;

Result<WindowKind> parse_window_label(std::string_view label) {
    for (std::size_t i = 0; i < kWindowLabels.size(); ++i)
        if (label == kWindowLabels[i]) return static_cast<WindowKind>(i);
    return fail(AppError::unknown_window(std::string(label)));
}

Result<> emit_window_state(app::App& app, WindowKind kind, bool visible) {
    Json state;
    state["label"] = label_of(kind);
    state["visible"] = visible;
    return app.shell.emit("window-state-changed", state);
}

namespace {

Result<> show_on_main(app::App& app, WindowKind kind) {
    platform::Shell& shell = app.shell;
    const std::string_view label = label_of(kind);
    if (!shell.has_window(label)) {
        const config::WindowConfig* definition = app.config.window(label);
        if (!definition) return fail(AppError::window_unavailable(label));
        if (auto built = shell.build_window(*definition); !built) return built;
    }
    if (kind == WindowKind::SdPopup) {
        if (auto r = shell.center(label); !r) return r;
        if (auto r = shell.show(label); !r) return r;
    } else {
        if (auto r = shell.set_activation_policy(ActivationPolicy::Regular); !r) return r;
        auto minimized = shell.is_minimized(label);
        if (!minimized) return fail(minimized.error());
        if (*minimized)
            if (auto r = shell.unminimize(label); !r) return r;
        if (auto r = shell.show(label); !r) return r;
        if (auto r = shell.set_focus(label); !r) return r;
    }
    return emit_window_state(app, kind, true);
}

Result<> hide_on_main(app::App& app, WindowKind kind) {
    platform::Shell& shell = app.shell;
    const std::string_view label = label_of(kind);
    if (shell.has_window(label))
        if (auto r = shell.hide(label); !r) return r;

    std::vector<WindowKind> others;
    switch (kind) {
        case WindowKind::Main: others = {WindowKind::Transfers}; break;
        case WindowKind::Transfers: others = {WindowKind::Main}; break;
        case WindowKind::SdPopup: others = {WindowKind::Main, WindowKind::Transfers}; break;
    }
    bool main_window_on_screen = false;
    for (WindowKind other : others) {
        const std::string_view other_label = label_of(other);
        if (!shell.has_window(other_label)) continue;
        auto visible = shell.is_visible(other_label);
        if (!visible) return fail(visible.error());
        if (*visible) {
            main_window_on_screen = true;
            continue;
        }
        auto minimized = shell.is_minimized(other_label);
        if (!minimized) return fail(minimized.error());
        if (*minimized) main_window_on_screen = true;
    }
    if (auto r = shell.set_activation_policy(main_window_on_screen ? ActivationPolicy::Regular
                                                                   : ActivationPolicy::Accessory);
        !r)
        return r;
    return emit_window_state(app, kind, false);
}

}  // namespace

Result<> show_window_by_kind(app::App& app, WindowKind kind) {
    return app.shell.invoke_on_main([&app, kind] { return show_on_main(app, kind); });
}

Result<> hide_window_by_kind(app::App& app, WindowKind kind) {
    return app.shell.invoke_on_main([&app, kind] { return hide_on_main(app, kind); });
}

bool on_close_requested(app::App& app, const std::string& label) {
    auto kind = parse_window_label(label);
    if (!kind) return false;
    if (auto hidden = hide_window_by_kind(app, *kind); !hidden)
        log::error(kLogTarget, "failed to hide window `{}` on close: {}", label_of(*kind), hidden.error().display());
    return true;
}

app::CommandOutcome cmd_show_window(app::App& app, const app::CommandContext& call) {
    TARNEL_ARG(label, app::required_arg<std::string>(call, "label"));
    auto kind = parse_window_label(label);
    if (!kind) return std::unexpected(error_to_ipc(kind.error()));
    return app::answer(show_window_by_kind(app, *kind));
}

app::CommandOutcome cmd_hide_window(app::App& app, const app::CommandContext& call) {
    TARNEL_ARG(label, app::required_arg<std::string>(call, "label"));
    auto kind = parse_window_label(label);
    if (!kind) return std::unexpected(error_to_ipc(kind.error()));
    return app::answer(hide_window_by_kind(app, *kind));
}

app::CommandOutcome cmd_get_window_states(app::App& app, const app::CommandContext&) {
    Json states = Json::array();
    for (std::string_view label : kWindowLabels) {
        bool visible = false;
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
    if (call.window_label.empty())
        return std::unexpected(Json("command send_to_window must be called from a webview window"));
    TARNEL_ARG(target, app::required_arg<std::string>(call, "target"));
    TARNEL_ARG(message, app::required_arg<std::string>(call, "message"));
    auto kind = parse_window_label(target);
    if (!kind) return std::unexpected(error_to_ipc(kind.error()));
    if (message.size() > kMaxMessageBytes)
        return std::unexpected(error_to_ipc(AppError::message_too_long(message.size(), kMaxMessageBytes)));
    Json payload;
    payload["from"] = call.window_label;
    payload["message"] = message;
    payload["sentAtMs"] = platform::unix_millis(std::chrono::system_clock::now());
    return app::answer(app.shell.emit_to(label_of(*kind), "window-message", payload));
}

}  // namespace tarnel::windows
