#include "platform/headless/headless_shell.hpp"

#include <chrono>
#include <cstdio>
#include <future>

#include <httplib.h>
#include <fmt/format.h>

#include "platform/headless/bridge_script.hpp"
#include "platform/relaunch.hpp"
#include "platform/shell_common.hpp"
#include "util/log.hpp"

namespace tarnel::platform {

namespace {

void answer_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(page_json_text(body), "application/json");
}

const TrayItem* find_item(const std::vector<TrayItem>& items, std::string_view id) {
    for (const auto& item : items) {
        if (item.kind != TrayItem::Kind::Separator && item.id == id) return &item;
        if (const TrayItem* inner = find_item(item.children, id)) return inner;
    }
    return nullptr;
}

Json menu_json(const std::vector<TrayItem>& items) {
    Json menu = Json::array();
    for (const auto& item : items) {
        Json entry;
        entry["kind"] = item.kind == TrayItem::Kind::Separator ? "separator"
                        : item.kind == TrayItem::Kind::Submenu ? "submenu" : "item";
        if (item.kind != TrayItem::Kind::Separator) {
            entry["id"] = item.id;
            entry["text"] = item.text;
            entry["enabled"] = item.enabled;
            entry["accelerator"] = item.accelerator;
        }
        if (item.kind == TrayItem::Kind::Submenu) entry["children"] = menu_json(item.children);
        menu.push_back(std::move(entry));
    }
    return menu;
}

}  // namespace

HeadlessShell::HeadlessShell(const config::AppConfig& config, const Settings& settings)
    : config_(config), settings_(settings), server_(std::make_unique<httplib::Server>()) {}

HeadlessShell::~HeadlessShell() {
    stopping_ = true;
    {
        std::lock_guard lock(subscribers_mutex_);
        for (auto& s : subscribers_) {
            std::lock_guard inner(s->mutex);
            s->closed = true;
            s->ready.notify_all();
        }
    }
    // A stop that comes before the listener has started is lost, and the join would wait forever.
    for (int i = 0; i < 2000 && server_thread_.joinable() && !server_->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_->stop();
    if (server_thread_.joinable()) server_thread_.join();
}

Result<std::unique_ptr<HeadlessShell>> HeadlessShell::create(const config::AppConfig& config,
                                                             const Settings& settings) {
    std::unique_ptr<HeadlessShell> shell(new HeadlessShell(config, settings));
    shell->token_ = settings.bridge_token.empty() ? random_launch_key() : settings.bridge_token;
    // Every SSE stream holds a worker for its whole life, so the pool is generous.
    shell->server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
    shell->server_->set_keep_alive_max_count(1000);
    shell->install_routes();
    if (settings.bridge_port == 0) {
        shell->port_ = shell->server_->bind_to_any_port("127.0.0.1");
    } else if (shell->server_->bind_to_port("127.0.0.1", settings.bridge_port)) {
        shell->port_ = settings.bridge_port;
    } else {
        shell->port_ = -1;
    }
    if (shell->port_ <= 0)
        return fail(AppError::shell(fmt::format("cannot listen on 127.0.0.1:{}", settings.bridge_port)));
    HeadlessShell* raw = shell.get();
    shell->server_thread_ = std::thread([raw] { raw->server_->listen_after_bind(); });
    return shell;
}

bool HeadlessShell::request_allowed(const httplib::Request& req, bool needs_token) const {
    const std::string host = req.get_header_value("Host");
    if (host != fmt::format("127.0.0.1:{}", port_) && host != fmt::format("localhost:{}", port_)) return false;
    if (req.has_header("Origin")) {
        const std::string origin = req.get_header_value("Origin");
        if (origin != fmt::format("http://127.0.0.1:{}", port_) && origin != fmt::format("http://localhost:{}", port_))
            return false;
    }
    if (!needs_token) return true;
    const std::string auth = req.get_header_value("Authorization");
    constexpr std::string_view bearer = "Bearer ";
    if (auth.starts_with(bearer)) return same_secret(std::string_view(auth).substr(bearer.size()), token_);
    return false;
}

void HeadlessShell::install_routes() {
    auto forbidden = [](httplib::Response& res) { answer_json(res, 403, Json("forbidden")); };

    server_->Get(R"(/([A-Za-z0-9_\-./]+))", [this, forbidden](const httplib::Request& req, httplib::Response& res) {
        if (!request_allowed(req, false)) return forbidden(res);
        const std::string path = req.path;
        if (path == "/events") return serve_events(req, res);
        if (path == "/shell/state") {
            if (!request_allowed(req, true)) return forbidden(res);
            return answer_json(res, 200, invoke_on_main([this] { return state_snapshot(); }));
        }
        if (path == "/tarnel-ipc.js") {
            res.set_content(std::string(kHeadlessBridgeScript), page_content_type(path));
            return;
        }
        if (auto page = config_.page(path)) {
            res.set_header("Content-Security-Policy", kPageContentSecurityPolicy);
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_content(std::string(*page), page_content_type(path));
            return;
        }
        answer_json(res, 404, Json("not found"));
    });
    server_->Post(R"(/ipc/(.+))", [this, forbidden](const httplib::Request& req, httplib::Response& res) {
        if (!request_allowed(req, true)) return forbidden(res);
        serve_call(req, res);
    });
    server_->Post("/log", [this, forbidden](const httplib::Request& req, httplib::Response& res) {
        if (!request_allowed(req, true)) return forbidden(res);
        serve_log(req, res);
    });
    server_->Post(R"(/shell-command/([a-z_]+:[a-z_]+))", [this, forbidden](const httplib::Request& req,
                                                                           httplib::Response& res) {
        if (!request_allowed(req, true)) return forbidden(res);
        const Json args = Json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
        const auto answer = answer_shell_command(config_.capability, req.get_header_value("X-Tarnel-Window"),
                                                 req.matches[1].str(), args.is_object() ? args : Json::object());
        answer_json(res, answer.ok ? 200 : 400, answer.value);
    });
    server_->Post(R"(/shell/(.+))", [this, forbidden](const httplib::Request& req, httplib::Response& res) {
        if (!request_allowed(req, true)) return forbidden(res);
        serve_shell_action(req, res);
    });
}

void HeadlessShell::serve_call(const httplib::Request& req, httplib::Response& res) {
    const std::string window = req.get_header_value("X-Tarnel-Window");
    if (!window.empty() && !invoke_on_main([this, &window] { return has_window(window); }))
        return answer_json(res, 403, Json("unknown window " + window));
    Json args = Json::object();
    if (!req.body.empty()) {
        args = Json::parse(req.body, nullptr, false);
        if (args.is_discarded() || !args.is_object())
            return answer_json(res, 400, Json("invalid args: the body must be a JSON object"));
    }
    auto answer = std::make_shared<std::promise<std::pair<int, Json>>>();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto future = answer->get_future();
    CommandCall call{req.matches[1].str(), std::move(args), window,
                     [answer, answered](bool ok, Json value) {
                         if (!answered->exchange(true)) answer->set_value({ok ? 200 : 400, std::move(value)});
                     }};
    post_to_main([this, call = std::move(call), answer, answered]() mutable {
        const std::string name = call.name;
        if (!handlers_.on_command(std::move(call)) && !answered->exchange(true))
            answer->set_value({404, Json(fmt::format("command {} not found", name))});
    });
    auto [status, body] = future.get();
    answer_json(res, status, body);
}

void HeadlessShell::serve_events(const httplib::Request& req, httplib::Response& res) {
    const std::string window = req.get_param_value("window");
    const bool token_ok = request_allowed(req, true) || same_secret(req.get_param_value("token"), token_);
    if (!token_ok || !config_.capability.allows(window, "event:listen") ||
        !invoke_on_main([this, &window] { return has_window(window); }))
        return answer_json(res, 403, Json("forbidden"));

    auto subscriber = std::make_shared<Subscriber>();
    subscriber->window = window;
    subscriber->queue.push_back(": connected\n\n");
    {
        std::lock_guard lock(subscribers_mutex_);
        subscribers_.push_back(subscriber);
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, subscriber](size_t, httplib::DataSink& sink) {
            std::deque<std::string> frames;
            {
                std::unique_lock lock(subscriber->mutex);
                subscriber->ready.wait_for(lock, std::chrono::seconds(15),
                                           [&] { return subscriber->closed || !subscriber->queue.empty(); });
                if (subscriber->closed) return false;
                frames.swap(subscriber->queue);
            }
            if (frames.empty()) frames.push_back(": keep-alive\n\n");
            for (const auto& frame : frames)
                if (!sink.write(frame.data(), frame.size())) return false;
            return !stopping_.load();
        },
        [this, subscriber](bool) {
            std::lock_guard lock(subscribers_mutex_);
            std::erase(subscribers_, subscriber);
        });
}

void HeadlessShell::serve_log(const httplib::Request& req, httplib::Response& res) {
    const std::string window = req.get_header_value("X-Tarnel-Window");
    if (!config_.capability.allows(window, "log:log")) return answer_json(res, 403, Json("forbidden"));
    Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("message") || !body["message"].is_string())
        return answer_json(res, 400, Json("invalid log record"));
    const log::Level level = page_log_level(body.contains("level") ? body["level"] : Json());
    log::write(level, "webview:" + window, body["message"].get<std::string>());
    answer_json(res, 200, Json(nullptr));
}

void HeadlessShell::serve_shell_action(const httplib::Request& req, httplib::Response& res) {
    const std::string action = req.matches[1].str();
    auto [status, message] = invoke_on_main([this, &action]() -> std::pair<int, std::string> {
        const auto slash = action.find('/');
        const std::string verb = action.substr(0, slash);
        const std::string arg = slash == std::string::npos ? "" : action.substr(slash + 1);
        if (verb == "reopen") {
            bool any_visible = false;
            for (const auto& [label, w] : windows_) any_visible = any_visible || w.visible;
            handlers_.on_run_event(RunEvent{RunEventKind::Reopen, any_visible});
            return {200, "ok"};
        }
        if (verb == "close" || verb == "minimize") {
            Window* w = find(arg);
            if (!w) return {404, "no window " + arg};
            if (verb == "minimize") {
                w->minimized = true;
                w->visible = false;
                w->focused = false;
            } else if (!handlers_.on_close_requested(arg)) {
                windows_.erase(arg);
            }
            return {200, "ok"};
        }
        if (verb == "tray") {
            if (!tray_) return {404, "no tray"};
            const TrayItem* item = find_item(tray_->menu, arg);
            if (!item) return {404, "no menu item " + arg};
            if (!item->enabled || item->kind != TrayItem::Kind::Item) return {409, "menu item disabled " + arg};
            handlers_.on_tray_menu(arg);
            return {200, "ok"};
        }
        return {404, "unknown action " + action};
    });
    answer_json(res, status, Json(message));
}

Json HeadlessShell::state_snapshot() {
    Json state;
    state["activationPolicy"] = policy_ == ActivationPolicy::Regular ? "regular" : "accessory";
    Json windows = Json::object();
    for (const auto& [label, w] : windows_)
        windows[label] = {{"visible", w.visible}, {"minimized", w.minimized}, {"focused", w.focused},
                          {"centered", w.centered}};
    state["windows"] = windows;
    if (tray_) {
        state["tray"] = {{"id", tray_->id}, {"tooltip", tray_->tooltip}, {"template", tray_->template_image},
                         {"iconBytes", tray_->png.size()}, {"menuOnLeftClick", tray_->menu_on_left_click},
                         {"menu", menu_json(tray_->menu)}};
    } else {
        state["tray"] = nullptr;
    }
    return state;
}

int HeadlessShell::run(ShellHandlers handlers) {
    mark_main_thread();
    handlers_ = std::move(handlers);
    std::printf("Quorvel UI: http://127.0.0.1:%d/main.html#token=%s\n", port_, token_.c_str());
    std::fflush(stdout);
    if (!handlers_.on_ready()) return 1;
    int status = 0;
    while (true) {
        std::function<void()> task;
        {
            std::unique_lock lock(queue_mutex_);
            queue_ready_.wait(lock, [this] { return exit_status_ || !queue_.empty(); });
            if (exit_status_) {
                status = *exit_status_;
                break;
            }
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
    stopping_ = true;
    // Let the answer to the request that asked for the exit reach its caller.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return status;
}

HeadlessShell::Window* HeadlessShell::find(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : &it->second;
}

bool HeadlessShell::has_window(std::string_view label) { return find(label) != nullptr; }

Result<> HeadlessShell::build_window(const config::WindowConfig& window) {
    windows_.try_emplace(window.label);
    return {};
}

#define TARNEL_WINDOW_OR_FAIL(w, label)                                                     \
    Window* w = find(label);                                                                \
    if (!w) return fail(AppError::shell(fmt::format("window `{}` not found", label)))

Result<> HeadlessShell::show(std::string_view label) {
    TARNEL_WINDOW_OR_FAIL(w, label);
    w->visible = true;
    return {};
}

Result<> HeadlessShell::hide(std::string_view label) {
    TARNEL_WINDOW_OR_FAIL(w, label);
    w->visible = false;
    w->focused = false;
    return {};
}

Result<> HeadlessShell::center(std::string_view label) {
    TARNEL_WINDOW_OR_FAIL(w, label);
    ++w->centered;
    return {};
}

Result<> HeadlessShell::set_focus(std::string_view label) {
    TARNEL_WINDOW_OR_FAIL(w, label);
    for (auto& [other, state] : windows_) state.focused = false;
    w->focused = true;
    return {};
}

Result<> HeadlessShell::unminimize(std::string_view label) {
    TARNEL_WINDOW_OR_FAIL(w, label);
    w->minimized = false;
    return {};
}

Result<bool> HeadlessShell::is_visible(std::string_view label) {
    TARNEL_WINDOW_OR_FAIL(w, label);
    return w->visible;
}

Result<bool> HeadlessShell::is_minimized(std::string_view label) {
    TARNEL_WINDOW_OR_FAIL(w, label);
    return w->minimized;
}

#undef TARNEL_WINDOW_OR_FAIL

Result<> HeadlessShell::set_activation_policy(ActivationPolicy policy) {
    policy_ = policy;
    return {};
}

Result<> HeadlessShell::set_tray(TrayIcon icon) {
    if (auto checked = check_tray_png(icon.png); !checked) return checked;
    tray_ = std::move(icon);
    return {};
}

void HeadlessShell::deliver(const std::string* window, std::string frame) {
    std::lock_guard lock(subscribers_mutex_);
    for (auto& s : subscribers_) {
        if (window && s->window != *window) continue;
        std::lock_guard inner(s->mutex);
        s->queue.push_back(frame);
        s->ready.notify_one();
    }
}

Result<> HeadlessShell::emit(std::string_view event, const Json& payload) {
    deliver(nullptr, fmt::format("event: {}\ndata: {}\n\n", event, page_json_text(payload)));
    return {};
}

Result<> HeadlessShell::emit_to(std::string_view label, std::string_view event, const Json& payload) {
    const std::string window(label);
    deliver(&window, fmt::format("event: {}\ndata: {}\n\n", event, page_json_text(payload)));
    return {};
}

void HeadlessShell::post_to_main(std::function<void()> task) {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(task));
    queue_ready_.notify_one();
}

void HeadlessShell::request_exit(int status) {
    std::lock_guard lock(queue_mutex_);
    if (!exit_status_) exit_status_ = status;
    queue_ready_.notify_one();
}

void HeadlessShell::restart() { relaunch_process(settings_.argv); }

}  // namespace tarnel::platform
