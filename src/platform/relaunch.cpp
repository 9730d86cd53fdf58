#include "platform/relaunch.hpp"

#include <cstdio>
#include <cstdlib>

#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/child_process.hpp"
#include "util/log.hpp"

extern char** environ;

namespace tarnel::platform {

const std::filesystem::path& program_path() {
    static const std::filesystem::path path = [] {
        std::error_code ec;
        auto resolved = std::filesystem::read_symlink("/proc/self/exe", ec);
        return ec ? std::filesystem::path("/proc/self/exe") : resolved;
    }();
    return path;
}

void relaunch_process(const std::vector<std::string>& argv) {
    log::flush();
    // The new image knows nothing of the tools this one waits for.
    end_child_processes();
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    ::execve(program_path().c_str(), args.data(), environ);
    // The file is gone (moved or removed): the running image still starts.
    ::execve("/proc/self/exe", args.data(), environ);
    std::perror("relaunch failed");
    std::_Exit(1);
}

}  // namespace tarnel::platform
