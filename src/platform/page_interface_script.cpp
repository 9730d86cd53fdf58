/*
 * Holds the JavaScript source that gives a page its updater and helper calls, all built on the
 * four functions passed in. For a download, withProgress subscribes to an event name first, then
 * starts the shell command with that name as its channel, so no early progress event is missed.
 * The subscription is dropped whether the command succeeds or fails, and the value or error still
 * reaches the caller.
 */
#include "platform/page_interface_script.hpp"

namespace tarnel::platform {

const std::string_view kPageInterfaceScript = R"JS(
  function pageInterface(invoke, listen, log, shell) {
    var nextProgress = 1;
    function withProgress(command, rid, onEvent) {
      var name = "updater://progress/" + (nextProgress++) + "-" + Date.now();
      return listen(name, function (e) { if (onEvent) onEvent(e.payload); }).then(function (unlisten) {
        return shell(command, { rid: rid, channel: name }).then(
          function (value) { unlisten(); return value; },
          function (error) { unlisten(); throw error; });
      });
    }
    var updater = {
      check: function () { return shell("updater:check"); },
      download: function (rid, onEvent) { return withProgress("updater:download", rid, onEvent); },
      install: function (rid) { return shell("updater:install", { rid: rid }); },
      downloadAndInstall: function (rid, onEvent) { return withProgress("updater:download_and_install", rid, onEvent); },
      close: function (rid) { return shell("resources:close", { rid: rid }); }
    };
    return {
      invoke: invoke, listen: listen, log: log, updater: updater,
      homeDir: function () { return shell("path:home_dir"); },
      relaunch: function () { return invoke("relaunch_app", {}); }
    };
  }
)JS";

}  // namespace tarnel::platform
