#include "util/log.hpp"

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

#include "util/rotating_file.hpp"

namespace tarnel::log {

namespace {

struct Pipeline {
    std::mutex mutex;
    bool to_stdout = true;
    std::optional<RotatingFile> file;
    WebviewSink webview;
};

Pipeline& pipeline() {
    static Pipeline* p = new Pipeline();  // never destroyed: threads may log during exit
    return *p;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "INFO";
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &tm);
    return fmt::format("{}[{}][{}] {}\n", stamp, target, level_name(level), message);
}

Result<> start(const FileSettings& settings, bool to_stdout) {
    auto file = RotatingFile::open(settings);
    if (!file) return fail(file.error());
    Pipeline& p = pipeline();
    std::lock_guard lock(p.mutex);
    p.to_stdout = to_stdout;
    p.file.emplace(std::move(*file));
    return {};
}

void set_webview_sink(WebviewSink sink) {
    Pipeline& p = pipeline();
    std::lock_guard lock(p.mutex);
    p.webview = std::move(sink);
}

void flush() {
    Pipeline& p = pipeline();
    std::lock_guard lock(p.mutex);
    std::fflush(stdout);
    if (p.file) p.file->flush();
}

void reset() {
    Pipeline& p = pipeline();
    std::lock_guard lock(p.mutex);
    p.file.reset();
    p.webview = nullptr;
    p.to_stdout = true;
}

void write(Level level, std::string_view target, std::string_view message) {
    if (level < Level::Info) return;
    Pipeline& p = pipeline();
    std::string line = format_line(std::chrono::system_clock::now(), level, target, message);
    std::lock_guard lock(p.mutex);
    if (p.to_stdout) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    if (p.file) p.file->write_line(line);
    if (p.webview) {
        line.pop_back();
        p.webview(level, line);
    }
}

}  // namespace tarnel::log
