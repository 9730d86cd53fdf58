#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace tarnel::platform {

// The program file this process was started from, read once: after an update has been swapped
// in, /proc/self/exe names the old, deleted file, while this path names the new one.
[[nodiscard]] const std::filesystem::path& program_path();

// Replaces this process with the program file (so an installed update starts), the same
// arguments and environment. Descriptors are not inherited, so the new process can bind the same
// port and take the same locks.
[[noreturn]] void relaunch_process(const std::vector<std::string>& argv);

}  // namespace tarnel::platform
