/*
 * Builds the script that links a page to the shell. Its calls go through post, which adds the
 * launch key, sends JSON text and turns the reply's ok and value into a resolved or rejected
 * promise. invoke also counts the calls under way: __TARNEL_IPC_SETTLE__ waits for that count to
 * reach zero and then for three message-channel turns, starting over if it sees a new call, and
 * gives up waiting when its cap runs out. listen stores a handler once the shell has answered, and
 * __TARNEL_IPC_DELIVER__ passes an event to the handlers stored under its name.
 */
#include "platform/gtk/bridge_script.hpp"

#include "platform/page_interface_script.hpp"
#include "util/json.hpp"

namespace tarnel::platform::gtk {

namespace {

// The shell's own calls; the shared part that follows builds the page interface from them.
const std::string_view kScript = R"JS((function (config) {
  "use strict";
  // This desktop draws no window material (the blur of what lies behind): the page takes the
  // grounds it has for reduced transparency, where a see-through one would show what lies behind sharp.
  document.documentElement.setAttribute("data-material", "none");
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tarnel;
  function post(message) {
    if (!channel) return Promise.reject("no page bridge");
    message.key = config.key;
    return channel.postMessage(JSON.stringify(message)).then(function (text) {
      var answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw answer.value;
    });
  }
  // Calls under way, so that a showing waits for their answers (below).
  var inFlight = 0;
  var whenQuiet = [];
  function answered() {
    if (--inFlight === 0) whenQuiet.splice(0).forEach(function (f) { f(); });
  }
  function invoke(command, args) {
    inFlight++;
    var call = post({ kind: "invoke", command: String(command), args: args === undefined ? {} : args });
    call.then(answered, answered);
    return call;
  }
  // Before a hidden window is shown: the answers on their way, then a few turns of the event loop
  // for the views to draw what they brought. Turns of a message channel, which a hidden page does
  // not slow down as it does its timers.
  var turns = new MessageChannel();
  var nextTurns = [];
  turns.port1.onmessage = function () { var f = nextTurns.shift(); if (f) f(); };
  function nextTurn(f) { nextTurns.push(f); turns.port2.postMessage(null); }
  Object.defineProperty(window, "__TARNEL_IPC_SETTLE__", {
    value: function (cap) {
      return new Promise(function (resolve) {
        var done = false;
        var quietTurns = 0;
        function finish() {
          if (done) return;
          done = true;
          // What the window shows as it appears.
          if (config.probe) log("info", "probe settled " + document.body.innerText.replace(/\s+/g, " ").trim().slice(0, 400));
          resolve(true);
        }
        setTimeout(finish, cap);
        (function check() {
          if (done) return;
          if (inFlight > 0) { quietTurns = 0; whenQuiet.push(check); return; }
          if (++quietTurns > 3) return finish();
          nextTurn(check);
        })();
      });
    }
  });
  // Once shown, the page says when it has painted, so the shell takes away what covered it.
  document.addEventListener("visibilitychange", function () {
    if (document.visibilityState !== "visible") return;
    requestAnimationFrame(function () {
      requestAnimationFrame(function () { post({ kind: "painted" }).catch(function () {}); });
    });
  });
  var handlers = {};
  var nextId = 1;
  function listen(event, handler) {
    event = String(event);
    return post({ kind: "listen", event: event }).then(function () {
      var id = nextId++;
      (handlers[event] = handlers[event] || {})[id] = handler;
      return function () {
        if (!handlers[event] || !handlers[event][id]) return;
        delete handlers[event][id];
        post({ kind: "unlisten", event: event }).catch(function () {});
      };
    });
  }
  function log(level, message, location) {
    var record = { kind: "log", level: level, message: String(message) };
    if (location != null) record.location = String(location);
    return post(record).then(function () { return undefined; });
  }
  Object.defineProperty(window, "__TARNEL_IPC_DELIVER__", {
    value: function (event, text) {
      var payload = null;
      try { payload = JSON.parse(text); } catch (_) {}
      var listeners = handlers[event] || {};
      Object.keys(listeners).forEach(function (id) {
        try { listeners[id]({ event: event, id: Number(id), payload: payload }); }
        catch (e) { console.error(e); }
      });
    }
  });
  document.addEventListener("mousedown", function (e) {
    if (e.button !== 0 || !(e.target instanceof Element) || !e.target.hasAttribute("data-tarnel-drag-region")) return;
    e.preventDefault();
    post({ kind: "drag" }).catch(function () {});
  }, true);
  function shell(command, args) {
    return post({ kind: "shell", command: command, args: args || {} });
  }
  window.__TARNEL_IPC__ = pageInterface(invoke, listen, log, shell);
  if (config.probe) {
    window.addEventListener("error", function (e) {
      var what = e.message || (e.target && (e.target.src || e.target.href)) || "";
      log("error", "probe error " + what);
    }, true);
    document.addEventListener("securitypolicyviolation", function (e) {
      log("error", "probe refused " + e.violatedDirective + " " + e.blockedURI);
    });
    // The chunks a page loads after its first view: each one the web view has fetched and parsed.
    new MutationObserver(function (changes) {
      changes.forEach(function (change) {
        Array.prototype.forEach.call(change.addedNodes, function (node) {
          if (node.tagName !== "LINK" || node.rel !== "modulepreload") return;
          node.addEventListener("load", function () {
            log("info", "probe module " + String(node.getAttribute("href")).replace(/^.*\//, ""));
          });
        });
      });
    }).observe(document.head, { childList: true });
    window.addEventListener("load", function () {
      var ipc = window.__TARNEL_IPC__;
      ipc.homeDir().then(function (home) { log("info", "probe home " + home); },
        function (error) { log("error", "probe home failed " + JSON.stringify(error)); });
      ipc.updater.check().then(function (offer) { log("info", "probe update check answered " + JSON.stringify(offer)); },
        function (error) { log("error", "probe update check failed " + JSON.stringify(error)); });
      // Which root view the page rendered, once it is there.
      var tries = 0;
      (function seek() {
        var view = document.querySelector("[data-view]");
        if (view) return log("info", "probe view " + view.getAttribute("data-view"));
        if (++tries < 200) setTimeout(seek, 50);
      })();
      listen("window-state-changed", function (e) {
        log("info", "probe event " + e.event + " " + JSON.stringify(e.payload));
      }).then(function () {
        return invoke(config.probe, {});
      }).then(function (value) {
        log("info", "probe " + config.probe + " answered " + JSON.stringify(value));
      }, function (error) {
        log("error", "probe " + config.probe + " failed " + JSON.stringify(error));
      });
    });
  }
)JS";

}  // namespace

// kScript opens a function and leaves it open; kPageInterfaceScript goes inside it, and the tail
// closes it and calls it with the config object. kScript calls pageInterface above the text that
// follows, which works because JavaScript hoists function declarations: it must stay one and not
// become a variable holding a function. The two parts share one scope, so a name such as post,
// handlers or log must not be declared again for another use. An event delivered before its listen
// call is answered finds no handler and is dropped.
std::string bridge_script(std::string_view key, std::string_view probe) {
    // Both values reach the script as one JSON object instead of being pasted into its code: a
    // quote in a value comes out escaped and stays inside its string. Indent -1 in the dump below
    // keeps the object on one line, and bytes that are not valid UTF-8 become the replacement
    // character, where the default handler would throw. With key k and no probe the object is
    // {"key":"k","probe":null}.
    Json config = Json::object();
    // post sets this on the message just before sending, so invoke, listen, log, shell, drag and
    // painted messages all carry it. It is an argument of the enclosing function, and kScript does
    // not put it on window.
    config["key"] = key;
    // Null makes each config.probe test in the script false, so neither the logging of page errors
    // and loaded modules nor the probe call is set up. With a name given, the page first listens
    // for window-state-changed and calls the command only once that is answered, so an event that
    // follows the command finds its handler.
    config["probe"] = probe.empty() ? Json(nullptr) : Json(probe);
    // ASCII only, so nothing in the values can end the literal or the line.
    return std::string(kScript) + std::string(kPageInterfaceScript) + "})(" + config.dump(-1, ' ', true, Json::error_handler_t::replace) + ");\n";
}

}  // namespace tarnel::platform::gtk
