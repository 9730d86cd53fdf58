/*
 * Runs the program as a child process with a controlled environment and drives it over HTTP on the
 * loopback address. The QuorvelProcess constructor forks, then one thread per pipe drains standard
 * output and standard error; the first also picks the port and token from the UI line, which the
 * requests and event streams need. An EventStream reads its window's events in a blocking GET on
 * its own thread and queues them for the test. Destruction ends the process, joins the readers and
 * then looks for sanitizer reports.
 */
#include "fakes/quorvel_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

extern char** environ;

namespace tarnel::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quorvel-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

namespace {

httplib::Headers auth_headers(const std::string& token, std::map<std::string, std::string> extra, bool with_token) {
    httplib::Headers headers;
    if (with_token) headers.emplace("Authorization", "Bearer " + token);
    for (auto& [k, v] : extra) headers.emplace(k, v);
    return headers;
}

HttpAnswer to_answer(const httplib::Result& result) {
    if (!result) return {};
    return {result->status, result->body};
}

}  // namespace

EventStream::EventStream(int port, const std::string& token, const std::string& window) {
    reader_ = std::thread([this, port, token, window] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(3600, 0);
        {
            std::lock_guard lock(mutex_);
            if (stop_) return;
        }
        auto* raw = &client;
        {
            std::lock_guard lock(mutex_);
            client_ = raw;
        }
        client.Get("/events?window=" + window, {{"Authorization", "Bearer " + token}},
                   [this](const char* data, std::size_t size) {
                       // on_data locks mutex_ itself and mutex_ is not recursive, so the lock here
                       // is taken after it. Returning false makes httplib end the request.
                       on_data(data, size);
                       std::lock_guard lock(mutex_);
                       return !stop_;
                   });
        // The client lives on this thread's stack; client_ is cleared before it goes, so the
        // destructor cannot call stop() on a dead object.
        std::lock_guard lock(mutex_);
        client_ = nullptr;
        changed_.notify_all();
    });
}

EventStream::~EventStream() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        if (client_) client_->stop();
    }
    // Joined with the lock released: the reader takes mutex_ once more to clear client_ and could
    // not finish otherwise.
    if (reader_.joinable()) reader_.join();
}

void EventStream::on_data(const char* data, std::size_t size) {
    std::lock_guard lock(mutex_);
    buffer_.append(data, size);
    std::size_t end;
    // A chunk may end anywhere, so frames closed by a blank line are taken and the rest waits in
    // buffer_. From "event: a\ndata: 1\n\neve" one event `a` with data 1 is made, and "eve" stays
    // for the next chunk.
    while ((end = buffer_.find("\n\n")) != std::string::npos) {
        const std::string frame = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        if (frame.starts_with(": connected")) connected_ = true;
        SseEvent event;
        bool has_event = false;
        std::size_t start = 0;
        while (start <= frame.size()) {
            std::size_t line_end = frame.find('\n', start);
            if (line_end == std::string::npos) line_end = frame.size();
            const std::string line = frame.substr(start, line_end - start);
            if (line.starts_with("event: ")) {
                event.event = line.substr(7);
                has_event = true;
            } else if (line.starts_with("data: ")) {
                event.data = Json::parse(line.substr(6), nullptr, false);
            }
            start = line_end + 1;
        }
        if (has_event) {
            events_.push_back(event);
            all_.push_back(event);
        }
    }
    changed_.notify_all();
}

bool EventStream::wait_connected(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return connected_; });
}

std::optional<SseEvent> EventStream::next(const std::string& name, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<SseEvent> found;
    // The predicate does the taking, under the lock, and runs once before any wait, so an event
    // already queued is returned at once. With a, b, a queued, next("b") removes b and leaves both
    // a's in order.
    changed_.wait_for(lock, timeout, [&] {
        for (auto it = events_.begin(); it != events_.end(); ++it) {
            if (it->event == name) {
                found = *it;
                events_.erase(it);
                return true;
            }
        }
        return false;
    });
    return found;
}

std::vector<SseEvent> EventStream::received() {
    std::lock_guard lock(mutex_);
    return all_;
}

QuorvelProcess::QuorvelProcess(const fs::path& home, Options options) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env.erase("DISPLAY");
    env.erase("WAYLAND_DISPLAY");
    env["HOME"] = home.string();
    env["TARNEL_SHELL"] = "headless";
    env["TARNEL_BRIDGE_PORT"] = "0";
    // The order decides: options.env overrides the values set above, and options.unset comes last,
    // so a name in both ends up absent.
    for (auto& [k, v] : options.env) env[k] = v;
    for (auto& k : options.unset) env.erase(k);

    std::vector<std::string> env_strings;
    for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps these descriptors out of other programs started meanwhile, which would
    // hold the pipes open; the copies dup2 makes in the child do not carry the flag.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) std::abort();
    std::string binary = options.binary.empty() ? std::string(QUORVEL_BINARY_PATH) : options.binary.string();
    // The strings and arrays are ready before the fork: the test program may have threads, and the
    // child of such a process may make no calls but async-signal-safe ones until execve.
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        char* argv[] = {binary.data(), nullptr};
        ::execve(binary.c_str(), argv, envp.data());
        std::_Exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out_reader_ = std::thread([this, fd = out_pipe[0]] { drain(fd, out_, true); });
    err_reader_ = std::thread([this, fd = err_pipe[0]] { drain(fd, err_, false); });

    if (options.wait_for_ui) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [this] { return port_ > 0 || status_.has_value(); });
    }
}

namespace {
// "Quorvel UI: http://127.0.0.1:PORT/main.html#token=TOKEN" -> port and token.
bool parse_ui_line(const std::string& out, int& port, std::string& token) {
    constexpr std::string_view prefix = "Quorvel UI: http://127.0.0.1:";
    const auto at = out.find(prefix);
    if (at == std::string::npos) return false;
    const auto line_end = out.find('\n', at);
    // Output arrives in pieces: without the line feed, a port read as 431 could be the start of
    // 43127, so an unfinished line counts as not found yet.
    if (line_end == std::string::npos) return false;
    const std::string line = out.substr(at + prefix.size(), line_end - at - prefix.size());
    const auto slash = line.find('/');
    const auto mark = line.find("#token=");
    if (slash == std::string::npos || mark == std::string::npos) return false;
    // For "43127/main.html#token=abc" `slash` is 5 and `mark` 15, so the port is 43127 and the
    // token, 7 characters past the mark, is "abc".
    port = std::stoi(line.substr(0, slash));
    token = line.substr(mark + 7);
    return port > 0;
}
}  // namespace

void QuorvelProcess::drain(int fd, std::string& into, bool parse_ui) {
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        into.append(buffer, static_cast<std::size_t>(n));
        if (parse_ui && port_ == 0) {
            int port = 0;
            std::string token;
            if (parse_ui_line(into, port, token)) {
                token_ = token;
                port_ = port;
            }
        }
        changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    // wait_exit waits for this to reach 2, when both pipes have been read to their end.
    ++streams_ended_;
    changed_.notify_all();
}

QuorvelProcess::~QuorvelProcess() {
    // Once status_ is set the child has been reaped and its pid may belong to another process, so
    // it is not signalled.
    if (!status_) {
        ::kill(pid_, SIGKILL);
        (void)wait_exit(std::chrono::seconds(10));
    }
    // After both joins no reader writes err_ any more, so it is read below without the lock.
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    // A sanitized build reports memory errors and undefined behaviour of the program on its
    // standard error, which no test reads otherwise.
    if (sanitizer_report(err_)) ADD_FAILURE() << "quorvel reported a fault:\n" << err_;
}

namespace {
// "...:<digits>" ending at `end`; where that run of digits starts, or nothing.
std::optional<std::size_t> digits_before(std::string_view text, std::size_t end) {
    std::size_t start = end;
    while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
    if (start == end || start == 0 || text[start - 1] != ':') return std::nullopt;
    // Gives the index of the colon in front of the digits, which the caller can pass back as `end`
    // to look for another number before it.
    return start - 1;
}
}  // namespace

bool sanitizer_report(std::string_view errors) {
    if (errors.find("ERROR: AddressSanitizer") != std::string_view::npos ||
        errors.find("ERROR: LeakSanitizer") != std::string_view::npos)
        return true;
    // UBSan names the source position ("file.cpp:12:5: runtime error: ..."); the program's own
    // errors also read "runtime error: ..." but never after one.
    constexpr std::string_view marker = ": runtime error: ";
    for (auto at = errors.find(marker); at != std::string_view::npos; at = errors.find(marker, at + 1)) {
        // In "a.cpp:12:5: runtime error: x" the marker is at 10: the first call finds 5 and gives
        // 8, the second finds 12 and gives 5, so it is a report. In "tool: runtime error: x" no
        // digit precedes the marker.
        if (auto column = digits_before(errors, at); column && digits_before(errors, *column)) return true;
    }
    return false;
}

std::optional<int> QuorvelProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // The wait below releases this lock, which the drain threads need to append and to
            // count their end. It is limited to 5 s because a process that inherited the pipes may
            // keep them open.
            std::unique_lock lock(mutex_);
            // A death by signal becomes 128 plus its number, as in shells: SIGKILL (9) gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // What the process wrote last may still be in the pipes; read it before answering.
            changed_.wait_for(lock, std::chrono::seconds(5), [this] { return streams_ended_ == 2; });
            changed_.notify_all();
            return status_;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            std::lock_guard lock(mutex_);
            // This call returns nothing, but 137 is kept: a later call gets that value, and the
            // destructor does not signal again.
            status_ = 128 + SIGKILL;
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void QuorvelProcess::kill_hard() {
    ::kill(pid_, SIGKILL);
    (void)wait_exit(std::chrono::seconds(10));
}

std::string QuorvelProcess::output() {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string QuorvelProcess::errors() {
    std::lock_guard lock(mutex_);
    return err_;
}

HttpAnswer QuorvelProcess::invoke(const std::string& command, const Json& args, const std::string& window) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(120, 0);
    auto headers = auth_headers(token_, {}, true);
    if (!window.empty()) headers.emplace("X-Tarnel-Window", window);
    return to_answer(client.Post(("/ipc/" + command).c_str(), headers, args.dump(), "application/json"));
}

HttpAnswer QuorvelProcess::post(const std::string& path, const std::string& body,
                                std::map<std::string, std::string> headers, bool with_token) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60, 0);
    return to_answer(client.Post(path.c_str(), auth_headers(token_, std::move(headers), with_token), body,
                                 "application/json"));
}

HttpAnswer QuorvelProcess::get(const std::string& path, std::map<std::string, std::string> headers, bool with_token) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60, 0);
    return to_answer(client.Get(path.c_str(), auth_headers(token_, std::move(headers), with_token)));
}

Json QuorvelProcess::shell_state() { return get("/shell/state").json(); }

std::unique_ptr<EventStream> QuorvelProcess::events(const std::string& window) {
    // Waiting for the greeting keeps the events that the test causes next from being missed; a
    // time-out is not reported here.
    auto stream = std::make_unique<EventStream>(port_, token_, window);
    (void)stream->wait_connected();
    return stream;
}

}  // namespace tarnel::testing
