/*
 * Restarts the app through its shell, and reports the memory in use together with the time of the
 * reading.
 */
#include "commands/inline_commands.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "platform/clock.hpp"

namespace tarnel::commands {

// The second number in statm is the resident size, counted in pages, so it is multiplied by the
// page size: 2560 pages of 4096 bytes give 10485760.
std::uint64_t resident_memory_bytes() {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm) return 0;
    unsigned long long size = 0, resident = 0;
    const int read = std::fscanf(statm, "%llu %llu", &size, &resident);
    std::fclose(statm);
    if (read != 2) return 0;
    const long page = ::sysconf(_SC_PAGESIZE);
    // sysconf answers -1 on failure, which would turn into a huge unsigned factor without this
    // test.
    return page > 0 ? resident * static_cast<std::uint64_t>(page) : 0;
}

app::CommandOutcome cmd_relaunch_app(app::App& app, const app::CommandContext&) {
    app.shell.restart();
    std::abort();  // restart never returns
}

app::CommandOutcome cmd_get_process_metrics(app::App&, const app::CommandContext&) {
    Json metrics;
    metrics["residentMemoryBytes"] = resident_memory_bytes();
    metrics["timestampMs"] = platform::unix_millis(std::chrono::system_clock::now());
    return metrics;
}

}  // namespace tarnel::commands
