// The page bridge of the desktop windows: script messages from window.__TARNEL_IPC__, checked
// for origin, launch key and the window's permissions, answered through the message's own reply;
// events handed to the page as JSON text, never as script.
#include <atomic>

#include <fmt/format.h>

#include "platform/gtk/bridge_script.hpp"
#include "platform/gtk/desktop_shell.hpp"
#include "platform/gtk/page_scheme.hpp"
#include "platform/shell_common.hpp"

namespace tarnel::platform::gtk {

namespace {

// A page's pending call. Answered and released on the main thread only, whichever thread the
// command finishes on.
class PendingReply {
public:
    // Takes its own references to the reply and the context, because a command may finish long
    // after the signal handler has returned.
    PendingReply(GtkShell& shell, WebKitScriptMessageReply* reply, JSCContext* context)
        : shell_(shell), reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))) {}
    // A copy would release the same two references a second time; sharing goes through shared_ptr
    // instead.
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        // Captures the two pointers by value and not this, since the object is gone by the time a
        // posted release runs.
        auto release = [reply = reply_, context = context_] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        };
        if (shell_.on_main_thread()) release();
        else shell_.post_to_main(release);
    }

    // Call on the main thread. Success and refusal both go out as an ordinary reply holding JSON
    // text, such as {"ok":false,"value":"forbidden"}, so the page has to look at "ok" to tell them
    // apart.
    void answer(bool ok, const Json& value) {
        Json envelope = Json::object();
        envelope["ok"] = ok;
        envelope["value"] = value;
        const std::string text = page_json_text(envelope);
        JSCValue* answer = jsc_value_new_string(context_, text.c_str());
        webkit_script_message_reply_return_value(reply_, answer);
        g_object_unref(answer);
    }

private:
    GtkShell& shell_;
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

// Gives null when the key is missing or its value is not a string. The pointer leads into the
// object, so the object must outlive it.
const std::string* string_field(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The body is constant: event and payload come in as named arguments, so their text is never
// parsed as code. A page without the deliver function ignores the call.
constexpr const char* kDeliverBody =
    "var deliver = window.__TARNEL_IPC_DELIVER__; if (deliver) deliver(event, payload);";

}  // namespace

// Handles one message from a page. The page's address, the message's form and the launch key are
// checked before its kind is looked at, so a message failing any of these has no effect beyond its
// refusal. Each path answers through pending, at once or later from a callback that holds a share
// of it.
void GtkShell::on_page_message(Window& window, JSCValue* value, WebKitScriptMessageReply* reply) {
    auto pending = std::make_shared<PendingReply>(*this, reply, jsc_value_get_context(value));
    auto refuse = [&pending](std::string text) { pending->answer(false, Json(std::move(text))); };

    if (!window.view || !is_page_uri(webkit_web_view_get_uri(window.view))) return refuse("forbidden");
    if (!jsc_value_is_string(value)) return refuse("invalid message");
    char* raw = jsc_value_to_string(value);
    // The false argument makes the parser return a discarded value for bad JSON instead of
    // throwing through GTK's C code.
    const Json message = Json::parse(raw ? raw : "", nullptr, false);
    g_free(raw);
    if (message.is_discarded() || !message.is_object()) return refuse("invalid message");
    const std::string* key = string_field(message, "key");
    if (!key || !same_secret(*key, key_)) return refuse("forbidden");
    const std::string* kind = string_field(message, "kind");
    if (!kind) return refuse("invalid message");
    auto allowed = [this, &window](std::string_view permission) {
        return config_.capability.allows(window.label, permission);
    };

    if (*kind == "invoke") {
        const std::string* command = string_field(message, "command");
        if (!command) return refuse("invalid message: no command");
        Json args = Json::object();
        // Missing or null args become an empty object; anything else that is not an object, such
        // as [1, 2], is refused before the command is called.
        if (auto it = message.find("args"); it != message.end() && !it->is_null()) {
            if (!it->is_object()) return refuse("invalid args: the body must be a JSON object");
            args = *it;
        }
        // Shared by the callback and the "not found" answer below: whichever sets it first
        // answers, and the other does nothing. The reply can take just one answer.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        CommandCall call{*command, std::move(args), window.label,
                         [this, pending, answered](bool ok, Json value) {
                             // The flag is atomic because a command may finish on another thread;
                             // the answer itself then travels to the main thread through
                             // post_to_main.
                             if (answered->exchange(true)) return;
                             if (on_main_thread()) return pending->answer(ok, value);
                             post_to_main([pending, ok, value = std::move(value)] { pending->answer(ok, value); });
                         }};
        const std::string name = *command;
        // A false result means no command of that name was taken on. The page hears so unless the
        // callback has already answered.
        if (!handlers_.on_command(std::move(call)) && !answered->exchange(true))
            pending->answer(false, Json(fmt::format("command {} not found", name)));
        return;
    }
    if (*kind == "listen" || *kind == "unlisten") {
        if (!allowed(*kind == "listen" ? "event:listen" : "event:unlisten")) return refuse("forbidden");
        const std::string* event = string_field(message, "event");
        if (!event || event->empty()) return refuse("invalid message: no event");
        // Counts listeners per event, so two listens and one unlisten leave 1 and the events keep
        // coming. The floor of 0 keeps a surplus unlisten from cancelling out a later listen.
        int& count = window.listeners[*event];
        count = *kind == "listen" ? count + 1 : std::max(0, count - 1);
        return pending->answer(true, Json(nullptr));
    }
    if (*kind == "log") {
        if (!allowed("log:log")) return refuse("forbidden");
        const std::string* text = string_field(message, "message");
        if (!text) return refuse("invalid log record");
        const auto level = message.find("level");
        const auto location = message.find("location");
        // A missing level or location is passed on as JSON null, and so does not cause a refusal
        // here; a missing message text does.
        log::write(page_log_level(level == message.end() ? Json() : *level),
                   page_log_target(window.label, location == message.end() ? Json() : *location), *text);
        return pending->answer(true, Json(nullptr));
    }
    if (*kind == "shell") {
        const std::string* command = string_field(message, "command");
        if (!command) return refuse("invalid message: no command");
        const auto args = message.find("args");
        Json call_args = args != message.end() && args->is_object() ? *args : Json::object();
        // All three must hold: an updater command, the window's permission for it, and a handler
        // that is set. Otherwise the command goes on to answer_shell_command below.
        if (is_updater_command(*command) && config_.capability.allows(window.label, *command) &&
            handlers_.on_updater_call) {
            handlers_.on_updater_call(UpdaterCall{window.label, *command, std::move(call_args),
                                                  [this, pending](bool ok, Json value) {
                                                      // Posted even when already on the main thread, so
                                                      // the answer comes from a later turn of the loop.
                                                      post_to_main([pending, ok, value = std::move(value)] {
                                                          pending->answer(ok, value);
                                                      });
                                                  }});
            return;
        }
        const auto answer = answer_shell_command(config_.capability, window.label, *command, call_args);
        return pending->answer(answer.ok, answer.value);
    }
    if (*kind == "painted") {
        on_page_painted(window);
        return pending->answer(true, Json(nullptr));
    }
    if (*kind == "drag") {
        if (!allowed("window:start_dragging")) return refuse("forbidden");
        // Only a press that is still held: a late message must not start a move on its own.
        if (!window.press.held) return refuse("no primary press to drag with");
        gtk_window_begin_move_drag(GTK_WINDOW(window.widget), static_cast<gint>(window.press.button),
                                   static_cast<gint>(window.press.x_root), static_cast<gint>(window.press.y_root),
                                   window.press.time);
        return pending->answer(true, Json(nullptr));
    }
    refuse("unknown message kind");
}

// Sends an event to a window's page, or drops it if the page has no listener for it or the window
// has closed. Nothing is kept for later, so a page misses events sent before its listen message.
// Call on the main thread.
void GtkShell::deliver(Window& window, const std::string& event, const std::string& payload) {
    auto it = window.listeners.find(event);
    if (it == window.listeners.end() || it->second <= 0 || !window.view) return;
    // g_variant_new_string accepts only valid UTF-8. With the length given, a name containing a
    // zero byte fails the check too, instead of being cut short by c_str.
    if (!g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr)) return;
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "event", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    // The call takes over the floating variant from the builder, so nothing is released here. No
    // callback is given: whether the page's script succeeded is not reported.
    webkit_web_view_call_async_javascript_function(window.view, kDeliverBody, -1, g_variant_builder_end(&arguments),
                                                   nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace tarnel::platform::gtk
