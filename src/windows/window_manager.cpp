/*
 * Shows and hides windows through the shell and reports each change as an event. The public show
 * and hide calls pass their work to the main thread, where show_on_main builds a window that does
 * not exist yet and hide_on_main derives the activation policy from the other windows. The first
 * shell step that fails ends the sequence with its error, so the steps after it, the state event
 * included, do not happen.
 */
#include "windows/window_manager.hpp"

#include "util/log.hpp"

namespace tarnel::windows {

using platform::ActivationPolicy;

// The position in kWindowLabels is cast straight to the enum: "transfers" at index 1 becomes
// WindowKind::Transfers. Both must therefore keep the same order. The match is exact, including
// case.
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
    // A missing window is built from its configured definition; a label without a definition ends
    // here, before any change to the policy.
    if (!shell.has_window(label)) {
        const config::WindowConfig* definition = app.config.window(label);
        if (!definition) return fail(AppError::window_unavailable(label));
        if (auto built = shell.build_window(*definition); !built) return built;
    }
    // The pop-up is centred before it is shown, so that it does not appear elsewhere and jump. It
    // leaves the activation policy and the focus as they are.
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
    // A window that was not built has nothing to hide, but the policy and the state event are
    // still brought up to date.
    if (shell.has_window(label))
        if (auto r = shell.hide(label); !r) return r;

    // The window being hidden is left out of its own check, and the pop-up is in no list: hiding
    // Main while just the pop-up shows gives Accessory, while a visible Transfers window keeps
    // Regular.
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
        // A window that is not visible may be minimized; it still counts as on screen, so the app
        // stays Regular and the user can get back to it.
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

// An unknown label answers false and leaves the close alone. A known one answers true even when
// hiding failed, which is just logged, so the window is not closed in that case either.
bool on_close_requested(app::App& app, const std::string& label) {
    auto kind = parse_window_label(label);
    if (!kind) return false;
    if (auto hidden = hide_window_by_kind(app, *kind); !hidden)
        log::error(kLogTarget, "failed to hide window `{}` on close: {}", label_of(*kind), hidden.error().display());
    return true;
}

}  // namespace tarnel::windows
