/*
 * Formats each record into one entry and hands it to standard output, the log file and the web
 * view sink, in that order. The targets live in one process-wide state behind a mutex, which
 * start, set_webview_sink and reset change and write reads. Before start, or after reset, standard
 * output is the one target left unless a sink is set.
 */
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

// Text from outside (a page, a file name, an error) never starts a line of its own: a line break
// continues the entry on an indented line and other control characters are written escaped.
static std::string entry_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r' || c == '\n') {
            // Takes "\r\n" as a single break, so it doesn't leave an empty indented line.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += "\n    ";
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[++i]));
        } else if (c == 0xe2 && text.substr(i + 1, 2) == "\x80\xa8") {
            // The line separator U+2028, and below it the paragraph separator U+2029, are three
            // bytes long; the two after the first are skipped.
            out += "\\u2028";
            i += 2;
        } else if (c == 0xe2 && text.substr(i + 1, 2) == "\x80\xa9") {
            out += "\\u2029";
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    // Stamps are in UTC, whatever the local time zone.
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &tm);
    return fmt::format("{}[{}][{}] {}\n", stamp, entry_text(target), level_name(level), entry_text(message));
}

Result<> start(const FileSettings& settings, bool to_stdout) {
    // Opened before the lock is taken, so a failure leaves the current targets as they were.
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
    // Relies on the order of the enumerators, from Trace up to Error.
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
        // Runs with the mutex held, so a sink that logs, flushes or sets a sink itself would
        // deadlock. It gets the line without its final newline, removed only after the other
        // targets have written it.
        p.webview(level, line);
    }
}

}  // namespace tarnel::log
