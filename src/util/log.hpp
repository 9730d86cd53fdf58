#pragma once
// The log facility: one pipeline, three targets (standard output, the rotating log file, the
// web views), level Info and above. Usable from every thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/error.hpp"

namespace tarnel::log {

enum class Level { Trace, Debug, Info, Warn, Error };

struct FileSettings {
    std::filesystem::path folder;
    std::string stem;                        // the product name; the file is stem + ".log"
    std::uint64_t max_bytes = 2'000'000;
    std::size_t kept_set_aside = 5;
    std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
};

// Receives every written record for the web views; must not block.
using WebviewSink = std::function<void(Level, const std::string& line)>;

// Opens (creating) the log folder and file. Until it is called records go to standard output only.
[[nodiscard]] Result<> start(const FileSettings& file, bool to_stdout = true);
void set_webview_sink(WebviewSink sink);
void flush();
// Drops every target; for tests that start the facility more than once.
void reset();

void write(Level level, std::string_view target, std::string_view message);

// "[2026-12-16][10:00:00][target][INFO] message"
[[nodiscard]] std::string format_line(std::chrono::system_clock::time_point when, Level level,
                                      std::string_view target, std::string_view message);
[[nodiscard]] std::string_view level_name(Level level);

template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}

inline constexpr std::string_view kAppTarget = "tarnel_app_lib";

}  // namespace tarnel::log
