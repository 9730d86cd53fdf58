/*
 * Runs the application without a desktop: windows and the tray are plain records, and pages reach
 * them through a loopback HTTP server. The server's callbacks check and parse a request, then post
 * whatever touches windows, tray or handlers to a queue that `run` empties on the main thread.
 * Event streams have a list with its own mutex, so emitting does not go through the queue.
 * Requests may arrive as soon as `create` has started the server, but their posted tasks wait
 * until the ready handler has succeeded.
 */
#include "platform/headless/headless_shell.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>

#include <fmt/format.h>

#include "platform/headless/bridge_script.hpp"
#include "platform/relaunch.hpp"
#include "platform/shell_common.hpp"
#include "util/log.hpp"
#include "util/memory.hpp"

namespace tarnel::platform {

namespace {

// Applies to a token given in the settings; a generated one is not measured.
constexpr std::size_t kMinTokenLength = 32;
// Page reloads open new streams before the old ones are noticed gone; a window keeps this many.
constexpr std::size_t kStreamsPerWindow = 4;
constexpr std::size_t kLargeAnswer = 1024 * 1024;

// Even a plain message is sent as JSON text, because the page script parses the body of an answer
// as JSON, for failures too.
HttpResponse json_answer(int status, const Json& body) {
    return HttpResponse{status, "application/json", page_json_text(body), {}};
}

// What the page receives when its arguments are not a JSON object: the parser's own account of
// the fault (a lone surrogate, a number out of range) when the text is not JSON at all. A key
// given twice goes to `repeated` when it is asked for.
std::optional<std::string> args_problem(const std::string& body, Json& args,
                                        std::optional<util::RepeatedKey>* repeated = nullptr) {
    try {
        args = repeated ? util::parse_noting_repeated_key(body, *repeated) : Json::parse(body);
    } catch (const Json::exception& e) {
        std::string what = e.what();
        // The JSON library starts its messages with a tag such as
        // "[json.exception.parse_error.101]". The cut runs through the closing bracket, and the
        // loop after it drops the spaces left in front.
        if (what.starts_with("[json.exception.")) what.erase(0, what.find(']') + 1);
        while (what.starts_with(" ")) what.erase(0, 1);
        return "invalid args: " + what;
    }
    // An array, a number or null parses well but has no named arguments, so it is refused like
    // broken text.
    if (!args.is_object()) return "invalid args: the body must be a JSON object";
    return std::nullopt;
}

// Needs a slash and at least one more character, so "/" alone is no page. A percent sign is
// outside the set, which turns away encoded paths as well.
bool is_page_path(std::string_view path) {
    if (path.size() < 2 || path.front() != '/') return false;
    return std::ranges::all_of(path.substr(1), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '.' || c == '/';
    });
}

// Searches depth first in menu order, so a submenu is tried before its children and the first
// match wins. The result points into `items` and is good only until that menu is replaced.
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
    : config_(config), settings_(settings) {}

HeadlessShell::~HeadlessShell() {
    stopping_ = true;
    // The server's callbacks hold a bare pointer to this object, so the server is stopped before
    // the state they reach is torn down. It is null when binding the port failed.
    if (server_) server_->stop();
    std::lock_guard lock(subscribers_mutex_);
    subscribers_.clear();
}

Result<std::unique_ptr<HeadlessShell>> HeadlessShell::create(const config::AppConfig& config,
                                                             const Settings& settings) {
    if (!settings.bridge_token.empty() && settings.bridge_token.size() < kMinTokenLength)
        return fail(AppError::shell(fmt::format("TARNEL_BRIDGE_TOKEN must be at least {} characters", kMinTokenLength)));
    std::unique_ptr<HeadlessShell> shell(new HeadlessShell(config, settings));
    shell->token_ = settings.bridge_token.empty() ? random_launch_key() : settings.bridge_token;
    auto server = LoopbackServer::bind(settings.bridge_port);
    if (!server) return fail(server.error());
    shell->server_ = std::move(*server);
    // Taken from the bound server and set before `start`, because the head check compares Host and
    // Origin with it from the first request on.
    shell->port_ = shell->server_->port();
    // The owning pointer is moved out to the caller, but the object itself stays where it is, so
    // the callbacks can keep its address.
    HeadlessShell* raw = shell.get();
    shell->server_->start([raw](const HttpRequest& req) { return raw->check_head(req); },
                          [raw](HttpRequest&& req, HttpReply reply) { raw->serve(std::move(req), std::move(reply)); });
    return shell;
}

// Runs on the head alone, before any of the body is read: a stranger's request costs nothing.
std::optional<HttpResponse> HeadlessShell::check_head(const HttpRequest& req) const {
    const auto forbidden = json_answer(403, Json("forbidden"));
    const std::string host = req.header("host");
    if (host != fmt::format("127.0.0.1:{}", port_) && host != fmt::format("localhost:{}", port_)) return forbidden;
    // Browsers leave Origin out of many plain page loads, so its absence is accepted. When present
    // it must occur once and name this server.
    if (req.header_count("origin") > 0) {
        const std::string origin = req.header("origin");
        if (req.header_count("origin") > 1 ||
            (origin != fmt::format("http://127.0.0.1:{}", port_) && origin != fmt::format("http://localhost:{}", port_)))
            return forbidden;
    }
    // Pages load without the token: a browser adds no Authorization header when it opens an
    // address or fetches a script, and the hash holding the token is not sent. An unknown GET path
    // also counts as a page here and gets its 404 later.
    const bool is_page = req.method == "GET" && req.path != "/events" && req.path != "/shell/state";
    if (is_page) {
        if (!req.header("content-length").empty() && req.header("content-length") != "0")
            return json_answer(413, Json("a page request carries no body"));
        return std::nullopt;
    }
    constexpr std::string_view bearer = "Bearer ";
    const std::string auth = req.header("authorization");
    if (req.header_count("authorization") == 1 && auth.starts_with(bearer) &&
        same_secret(std::string_view(auth).substr(bearer.size()), token_))
        return std::nullopt;
    // EventSource cannot set request headers, so this one path may carry the token in its query
    // instead.
    if (req.path == "/events" && req.method == "GET" && same_secret(req.param("token"), token_)) return std::nullopt;
    return forbidden;
}

// An empty result means there is no such page and leaves the 404 to the caller. The bridge script
// is answered first, so a configured page of that name would not be reached.
std::optional<HttpResponse> HeadlessShell::serve_page(const config::AppConfig& config, std::string_view path) {
    const HttpHeaders headers{{"Content-Security-Policy", kPageContentSecurityPolicy},
                              {"X-Content-Type-Options", "nosniff"}};
    if (path == "/tarnel-ipc.js")
        return HttpResponse{200, page_content_type(path), headless_bridge_script(), headers};
    auto page = config.page(path);
    if (!page) return std::nullopt;
    HttpResponse response{200, page_content_type(path), std::string(*page), headers};
    if (path.ends_with(".html"))
        if (std::string links = page_style_preloads(*page); !links.empty()) response.headers.emplace_back("Link", std::move(links));
    return response;
}

void HeadlessShell::serve(HttpRequest&& req, HttpReply reply) {
    // Tasks and answer callbacks are copyable function objects, so they share one reply instead of
    // each owning it.
    auto shared = std::make_shared<HttpReply>(std::move(reply));
    const std::string& path = req.path;
    if (req.method == "GET") {
        if (path == "/events") return serve_events(req, shared);
        // Windows and tray have no lock of their own, so the snapshot is taken on the main thread.
        if (path == "/shell/state")
            return post_to_main([this, shared] { shared->send(json_answer(200, state_snapshot())); });
        if (is_page_path(path))
            if (auto page = serve_page(config_, path)) return shared->send(std::move(*page));
        return shared->send(json_answer(404, Json("not found")));
    }
    if (req.method != "POST") return shared->send(json_answer(405, Json("method not allowed")));
    // The lengths are those of the prefixes, so a bare "/ipc/" with no command name falls through
    // to the 404. "/shell/close/main" is passed on as "close/main".
    if (path.starts_with("/ipc/") && path.size() > 5) return serve_call(req, shared);
    if (path == "/log") return serve_log(req, shared);
    if (path.starts_with("/shell-command/") && path.size() > 15) return serve_shell_command(req, shared);
    if (path.starts_with("/shell/") && path.size() > 7) return serve_shell_action(path.substr(7), shared);
    shared->send(json_answer(404, Json("not found")));
}

void HeadlessShell::serve_call(const HttpRequest& req, SharedReply reply) {
    std::string window = req.header("x-tarnel-window");
    if (req.header_count("x-tarnel-window") != 1 || window.empty())
        return reply->send(json_answer(403, Json("unknown window " + window)));
    Json args = Json::object();
    std::optional<util::RepeatedKey> repeated;
    if (!req.body.empty())
        if (auto problem = args_problem(req.body, args, &repeated))
            return reply->send(json_answer(400, Json(*problem)));
    // Lets exactly one answer through, whether it comes from the command or from a refusal below.
    // `exchange` returns the old value: false for the first caller, who sends, and true for later
    // ones, who do nothing.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    CommandCall call{req.path.substr(5), std::move(args), window,
                     [reply, answered](bool ok, Json value) {
                         if (answered->exchange(true)) return;
                         HttpResponse response = json_answer(ok ? 200 : 400, value);
                         if (response.body.size() > kLargeAnswer) util::note_large_answer();
                         reply->send(std::move(response));
                     }};
    // A repeated key does not fail the request here; it travels with the call for the command
    // handler to judge.
    call.repeated_key = std::move(repeated);
    post_to_main([this, call = std::move(call), reply, answered]() mutable {
        // Copied first, because `call` is moved into the handler and the 404 text still needs the
        // name.
        const std::string name = call.name;
        if (!has_window(call.window_label)) {
            if (!answered->exchange(true)) reply->send(json_answer(403, Json("unknown window " + call.window_label)));
            return;
        }
        // False from the handler means that it does not know the command. The flag is touched only
        // then, so a command that was accepted can still answer later.
        if (!handlers_.on_command(std::move(call)) && !answered->exchange(true))
            reply->send(json_answer(404, Json(fmt::format("command {} not found", name))));
    });
}

void HeadlessShell::serve_events(const HttpRequest& req, SharedReply reply) {
    std::string window = req.param("window");
    // The permission needs only the configuration and is checked at once; whether the window
    // exists is known only on the main thread.
    if (!config_.capability.allows(window, "event:listen")) return reply->send(json_answer(403, Json("forbidden")));
    post_to_main([this, window = std::move(window), reply] {
        if (!has_window(window)) return reply->send(json_answer(403, Json("forbidden")));
        add_subscriber(window, reply);
    });
}

void HeadlessShell::add_subscriber(const std::string& window, SharedReply reply) {
    auto subscriber = std::make_shared<Subscriber>();
    subscriber->window = window;
    // Known by a weak pointer, not an address: a stream's close may come after its subscriber is
    // gone and another one lives at the same address.
    std::weak_ptr<Subscriber> weak = subscriber;
    subscriber->stream = reply->stream("text/event-stream", {{"Cache-Control", "no-cache"}}, ": keep-alive\n\n",
                                       [this, weak] {
                                           std::lock_guard lock(subscribers_mutex_);
                                           std::erase_if(subscribers_, [&](const auto& s) {
                                               // Neither pointer ordering before the other means
                                               // that both share one owner. This comparison still
                                               // works when the subscriber has expired and `lock`
                                               // would give null.
                                               return !weak.owner_before(s) && !s.owner_before(weak);
                                           });
                                       });
    if (!subscriber->stream) return;
    // EventSource ignores a line that starts with a colon. It is written before the subscriber is
    // listed, so no event can come ahead of it.
    subscriber->stream->write(": connected\n\n");
    std::vector<std::shared_ptr<Subscriber>> oldest;
    {
        std::lock_guard lock(subscribers_mutex_);
        std::erase_if(subscribers_, [](const auto& s) { return s->stream->closed(); });
        subscribers_.push_back(subscriber);
        std::size_t of_window = 0;
        // Counts from the newest stream backwards: if a window has five, the fifth one met is the
        // oldest and is picked for closing. Closed streams were removed just before, so they use
        // up no place.
        for (auto it = subscribers_.rbegin(); it != subscribers_.rend(); ++it)
            if ((*it)->window == window && ++of_window > kStreamsPerWindow) oldest.push_back(*it);
        std::erase_if(subscribers_, [&](const auto& s) { return std::ranges::find(oldest, s) != oldest.end(); });
    }
    // Done after the lock is released, because a stream's close callback takes the same mutex.
    for (auto& s : oldest) s->stream->close();
}

void HeadlessShell::serve_log(const HttpRequest& req, SharedReply reply) {
    const std::string window = req.header("x-tarnel-window");
    if (!config_.capability.allows(window, "log:log")) return reply->send(json_answer(403, Json("forbidden")));
    // With the last argument false the parser returns a discarded value instead of throwing, so
    // broken text gets the same 400 as a record without a message.
    Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("message") || !body["message"].is_string())
        return reply->send(json_answer(400, Json("invalid log record")));
    const log::Level level = page_log_level(body.contains("level") ? body["level"] : Json());
    log::write(level, page_log_target(window, body.contains("location") ? body["location"] : Json()),
               body["message"].get<std::string>());
    reply->send(json_answer(200, Json(nullptr)));
}

// A page's call of a shell command ("path:home_dir", "updater:check", ...).
void HeadlessShell::serve_shell_command(const HttpRequest& req, SharedReply reply) {
    const std::string window = req.header("x-tarnel-window");
    if (req.header_count("x-tarnel-window") != 1 || window.empty())
        return reply->send(json_answer(403, Json("unknown window " + window)));
    Json args = Json::object();
    if (!req.body.empty())
        if (auto problem = args_problem(req.body, args)) return reply->send(json_answer(400, Json(*problem)));
    const std::string command = req.path.substr(15);
    // An updater command answers later, through its handler on the main thread. One that the
    // window may not use falls through to the common answer below, like any other command.
    if (is_updater_command(command) && config_.capability.allows(window, command)) {
        return post_to_main([this, window, command, args = std::move(args), reply]() mutable {
            if (!handlers_.on_updater_call) return reply->send(json_answer(400, Json("updater not configured")));
            handlers_.on_updater_call(UpdaterCall{window, command, std::move(args), [reply](bool ok, Json value) {
                                                      reply->send(json_answer(ok ? 200 : 400, value));
                                                  }});
        });
    }
    const auto answer = answer_shell_command(config_.capability, window, command, args);
    reply->send(json_answer(answer.ok ? 200 : 400, answer.value));
}

void HeadlessShell::serve_shell_action(std::string action, SharedReply reply) {
    post_to_main([this, action = std::move(action), reply]() {
        // The inner lambda gives each branch an early return, while the reply is sent in one place
        // at the end.
        auto [status, message] = [&]() -> std::pair<int, std::string> {
            // Only the first slash splits: "tray/a/b" gives the verb "tray" and the argument
            // "a/b", and "reopen" has an empty argument.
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
                // An item that exists but cannot be chosen, being disabled or a submenu, gives
                // 409, while an unknown id gives 404.
                if (!item->enabled || item->kind != TrayItem::Kind::Item) return {409, "menu item disabled " + arg};
                handlers_.on_tray_menu(arg);
                return {200, "ok"};
            }
            return {404, "unknown action " + action};
        }();
        reply->send(json_answer(status, Json(message)));
    });
}

// Must run on the main thread, as it reads windows and tray unlocked. The icon is reported by its
// size in bytes, and a missing tray as null.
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
    // Stored before the ready handler and the loop run, so a task from an early request finds the
    // handlers in place.
    handlers_ = std::move(handlers);
    // A start that is going to refuse (the data folder is in use) gives no address to open.
    if (!handlers_.on_ready()) return 1;
    std::printf("Quorvel UI: http://127.0.0.1:%d/main.html#token=%s\n", port_, token_.c_str());
    // Output into a pipe is buffered in blocks, so without the flush a program waiting for the
    // address might not see it.
    std::fflush(stdout);
    int status = 0;
    while (true) {
        std::function<void()> task;
        {
            std::unique_lock lock(queue_mutex_);
            // The condition is tested before sleeping too, so tasks or an exit that came before
            // this wait are not missed.
            queue_ready_.wait(lock, [this] { return exit_status_ || !queue_.empty(); });
            // An exit goes ahead of waiting tasks; those still queued are not run.
            if (exit_status_) {
                status = *exit_status_;
                break;
            }
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs with the queue unlocked, so a task can post another one or ask for the exit without
        // blocking itself.
        task();
    }
    stopping_ = true;
    // Let the answer to the request that asked for the exit reach its caller.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return status;
}

// Main thread only. The pointer stays good until that window is erased; an unknown label gives
// null.
HeadlessShell::Window* HeadlessShell::find(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : &it->second;
}

bool HeadlessShell::has_window(std::string_view label) { return find(label) != nullptr; }

Result<> HeadlessShell::build_window(const config::WindowConfig& window) {
    // A label that already exists keeps its window and state, so building twice changes nothing.
    windows_.try_emplace(window.label);
    return {};
}

// Declares `w` in the calling method and returns from that method when the label is unknown. It
// expands to several statements, so it cannot be the body of an `if` without braces.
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
    // A count, not a flag, so the state snapshot shows how often the window was centered.
    ++w->centered;
    return {};
}

Result<> HeadlessShell::set_focus(std::string_view label) {
    TARNEL_WINDOW_OR_FAIL(w, label);
    // At most one window has the focus, so it is taken from all before it is given. An unknown
    // label has returned by now and leaves the old focus alone.
    for (auto& [other, state] : windows_) state.focused = false;
    w->focused = true;
    return {};
}

Result<> HeadlessShell::unminimize(std::string_view label) {
    TARNEL_WINDOW_OR_FAIL(w, label);
    // Clears this flag alone. The minimize action also took visibility and focus, which come back
    // through `show` and `set_focus`.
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
    // Checked before the assignment, so a refused image leaves the earlier tray as it was.
    if (auto checked = check_tray_png(icon.png); !checked) return checked;
    tray_ = std::move(icon);
    return {};
}

// A null `window` means every subscriber. The lock is held across the writes, so all streams see
// frames from several threads in the same order.
void HeadlessShell::deliver(const std::string* window, std::string frame) {
    std::lock_guard lock(subscribers_mutex_);
    std::erase_if(subscribers_, [](const auto& s) { return s->stream->closed(); });
    for (auto& s : subscribers_)
        if (!window || s->window == *window) s->stream->write(frame);
}

Result<> HeadlessShell::emit(std::string_view event, const Json& payload) {
    // The empty line ends the event: "tick" with payload 3 is sent as "event: tick", "data: 3" and
    // a blank line. A line break inside the JSON text would split the data, so it has to be one
    // line.
    deliver(nullptr, fmt::format("event: {}\ndata: {}\n\n", event, page_json_text(payload)));
    return {};
}

// Succeeds even when no stream of that window is open; the event is then simply not delivered.
Result<> HeadlessShell::emit_to(std::string_view label, std::string_view event, const Json& payload) {
    const std::string window(label);
    deliver(&window, fmt::format("event: {}\ndata: {}\n\n", event, page_json_text(payload)));
    return {};
}

// Callable from other threads. Tasks run one at a time in the order they were posted.
void HeadlessShell::post_to_main(std::function<void()> task) {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(task));
    queue_ready_.notify_one();
}

void HeadlessShell::request_exit(int status) {
    std::lock_guard lock(queue_mutex_);
    // The first request decides: status 1 followed by status 0 still exits with 1.
    if (!exit_status_) exit_status_ = status;
    queue_ready_.notify_one();
}

void HeadlessShell::restart() { relaunch_process(settings_.argv); }

}  // namespace tarnel::platform
