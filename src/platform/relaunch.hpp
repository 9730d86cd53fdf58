#pragma once
#include <string>
#include <vector>

namespace tarnel::platform {

// Replaces this process with the same binary, arguments and environment. Descriptors are not
// inherited, so the new process can bind the same port and take the same locks.
[[noreturn]] void relaunch_process(const std::vector<std::string>& argv);

}  // namespace tarnel::platform
