/*
 * Stands in for a real shell with a map of window flags and a log of calls. Window, policy and
 * tray changes go through record() first, which logs the call as text and can make it fail, and
 * only then touch the state. Tasks from post_to_main() wait in a queue that run() drains until
 * request_exit() sets a status. The mutex covers the two logs, the queue and the emit hook.
 */
#include "fakes/fake_shell.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace tarnel::testing {

using platform::ActivationPolicy;

// A missing on_ready counts as ready; one that returns false ends the run with 1. The status is
// checked between batches, so tasks taken together with the one that asked to exit still run.
int FakeShell::run(platform::ShellHandlers handlers) {
    if (handlers.on_ready && !handlers.on_ready()) return 1;
    while (!exit_status) run_posted();
    return *exit_status;
}

// The call is logged before it is compared, so a failed call shows in calls() too. With
// failing_operation "show:main", show("main") fails and the window stays as it was, while
// show("transfers") works.
Result<> FakeShell::record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    if (!failing_operation.empty() && failing_operation == call)
        return fail(AppError::shell("fake failure of " + call));
    return {};
}

bool FakeShell::has_window(std::string_view label) { return windows.contains(label); }

Result<> FakeShell::build_window(const config::WindowConfig& window) {
    if (auto r = record("build:" + window.label); !r) return r;
    // Building a label twice keeps the first window and its flags.
    windows.try_emplace(window.label);
    return {};
}

// The operation's name becomes the logged text: show on "main" records "show:main". An unknown
// label is recorded, then fails. A body with a comma needs parentheses, as in hide, or the
// preprocessor would take it for another argument.
#define FAKE_WINDOW_OP(op, body)                                                                 \
    Result<> FakeShell::op(std::string_view label) {                                             \
        if (auto r = record(fmt::format(#op ":{}", label)); !r) return r;                        \
        auto it = windows.find(label);                                                           \
        if (it == windows.end()) return fail(AppError::shell(fmt::format("no window {}", label))); \
        Window& w = it->second;                                                                  \
        body;                                                                                    \
        return {};                                                                               \
    }

FAKE_WINDOW_OP(show, w.visible = true)
FAKE_WINDOW_OP(hide, (w.visible = false, w.focused = false))
FAKE_WINDOW_OP(center, (void)w)
FAKE_WINDOW_OP(set_focus, w.focused = true)
FAKE_WINDOW_OP(unminimize, w.minimized = false)
#undef FAKE_WINDOW_OP

Result<bool> FakeShell::is_visible(std::string_view label) {
    if (auto r = record(fmt::format("is_visible:{}", label)); !r) return fail(r.error());
    auto it = windows.find(label);
    if (it == windows.end()) return fail(AppError::shell("no window"));
    return it->second.visible;
}

Result<bool> FakeShell::is_minimized(std::string_view label) {
    if (auto r = record(fmt::format("is_minimized:{}", label)); !r) return fail(r.error());
    auto it = windows.find(label);
    if (it == windows.end()) return fail(AppError::shell("no window"));
    return it->second.minimized;
}

Result<> FakeShell::set_activation_policy(ActivationPolicy p) {
    if (auto r = record(p == ActivationPolicy::Regular ? "policy:regular" : "policy:accessory"); !r) return r;
    policy = p;
    return {};
}

Result<> FakeShell::set_tray(platform::TrayIcon icon) {
    if (auto r = record("tray:" + icon.id); !r) return r;
    tray = std::move(icon);
    return {};
}

// The hook is copied under the lock and called after its release, so it may call events() or emit
// again without a deadlock. failing_operation is not consulted here.
Result<> FakeShell::emit(std::string_view event, const Json& payload) {
    std::function<void(const EmittedEvent&)> hook;
    EmittedEvent emitted{"", std::string(event), payload};
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(fmt::format("emit:{}", event));
        events_.push_back(emitted);
        hook = on_emit_;
    }
    if (hook) hook(emitted);
    return {};
}

void FakeShell::on_emit(std::function<void(const EmittedEvent&)> hook) {
    std::lock_guard lock(mutex_);
    on_emit_ = std::move(hook);
}

// Recorded like emit(), but the hook is not run for an event to a single window.
Result<> FakeShell::emit_to(std::string_view label, std::string_view event, const Json& payload) {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("emit_to:{}:{}", label, event));
    events_.push_back({std::string(label), std::string(event), payload});
    return {};
}

void FakeShell::post_to_main(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(task));
}

// The swap empties the queue in one step and the tasks run unlocked, so a task may post another;
// that one waits for the next call.
void FakeShell::run_posted() {
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard lock(mutex_);
        tasks.swap(posted_);
    }
    for (auto& t : tasks) t();
}

// The result of record() is dropped: the status is set even when failing_operation names this
// exit.
void FakeShell::request_exit(int status) {
    (void)record(fmt::format("exit:{}", status));
    exit_status = status;
}

void FakeShell::restart() { std::abort(); }

std::vector<std::string> FakeShell::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<EmittedEvent> FakeShell::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

// Clears the logs only; windows, queued tasks and the hook stay.
void FakeShell::clear_record() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    events_.clear();
}

}  // namespace tarnel::testing
