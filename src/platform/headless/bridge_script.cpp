/*
 * Builds the script that connects a page served over HTTP with the native side. Its text opens a
 * function, reads the token and window label from the page's address, and defines calls that go
 * out as POST requests and events that arrive on one stream, opened at the first listen. The
 * shared script follows inside the same function, and the last piece closes and runs it.
 */
#include "platform/headless/bridge_script.hpp"

#include "platform/page_interface_script.hpp"

namespace tarnel::platform {

namespace {

// The shell's own calls; the shared part that follows builds the page interface from them.
const std::string_view kTransport = R"JS((function () {
  "use strict";
  var fromHash = new URLSearchParams(location.hash.slice(1)).get("token");
  if (fromHash) sessionStorage.setItem("tarnel-token", fromHash);
  var token = fromHash || sessionStorage.getItem("tarnel-token") || "";
  var label = location.pathname.replace(/^\//, "").replace(/\.html$/, "");
  var headers = {
    "Content-Type": "application/json",
    "Authorization": "Bearer " + token,
    "X-Tarnel-Window": label
  };
  function post(path, args) {
    return fetch(path, {
      method: "POST", headers: headers, body: JSON.stringify(args || {})
    }).then(function (response) {
      return response.json().catch(function () { return null; }).then(function (body) {
        if (response.ok) return body;
        throw body;
      });
    });
  }
  function invoke(command, args) { return post("/ipc/" + encodeURIComponent(command), args); }
  function shell(command, args) { return post("/shell-command/" + command, args); }
  var source = null;
  var nextId = 1;
  function events() {
    if (!source) {
      source = new EventSource("/events?window=" + encodeURIComponent(label) +
                               "&token=" + encodeURIComponent(token));
    }
    return source;
  }
  function listen(event, handler) {
    var s = events();
    var id = nextId++;
    var fn = function (e) {
      var payload = null;
      try { payload = JSON.parse(e.data); } catch (_) {}
      handler({ event: event, id: id, payload: payload });
    };
    s.addEventListener(event, fn);
    return Promise.resolve(function () { s.removeEventListener(event, fn); });
  }
  function log(level, message, location) {
    var record = { level: level, message: String(message) };
    if (location != null) record.location = String(location);
    return fetch("/log", {
      method: "POST", headers: headers, body: JSON.stringify(record)
    }).then(function () { return undefined; });
  }
  window.__TARNEL_IPC__ = pageInterface(invoke, listen, log, shell);
)JS";

}  // namespace

// The token is kept in session storage, so a page opened later in the same tab without the hash
// still has it. The label is the path without its slash and ending: "/main.html" gives "main".
const std::string& headless_bridge_script() {
    // Joined once, at the first call, even if several threads arrive together. The first piece
    // leaves its function open, so neither the order nor the closing text can change alone.
    static const std::string script = std::string(kTransport) + std::string(kPageInterfaceScript) + "})();\n";
    return script;
}

}  // namespace tarnel::platform
