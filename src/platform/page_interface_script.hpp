#pragma once
#include <string_view>

namespace tarnel::platform {

// The part of window.__TARNEL_IPC__ that is the same in every shell, as script text to embed in
// a shell's page interface: the function pageInterface(invoke, listen, log, shell), which builds
// the page interface from that shell's own calls (a program command, an event subscription, a
// log line, a shell command). It adds the updater, whose download events come as events of a
// name made for that call alone, the home folder and the relaunch.
extern const std::string_view kPageInterfaceScript;

}  // namespace tarnel::platform
