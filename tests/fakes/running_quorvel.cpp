/*
 * Spawns the program with its standard output on a pipe and calls its commands over HTTP on the
 * loopback address. The constructor reads the pipe itself until the UI line gives port and token,
 * then hands it to a background thread; if the start fails or no such line comes, port_ stays 0
 * and started() is false. EventStream parses a window's events on its own thread into a list that
 * only grows, so an index into it stays valid and a test can wait for what follows it.
 */
#include "fakes/running_quorvel.hpp"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

extern char** environ;

namespace tarnel::testing {

RunningQuorvel::RunningQuorvel(const std::string& binary_path, const std::string& home,
                               const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env["HOME"] = home;
    env["TARNEL_SHELL"] = "headless";
    env["TARNEL_BRIDGE_PORT"] = "0";
    // A token inherited from the calling environment is dropped; `extra` is applied afterwards and
    // may still set one.
    env.erase("TARNEL_BRIDGE_TOKEN");
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> entries;
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made as descriptor 1 has no close-on-exec flag, so it outlives the exec while the
    // pipe's own two ends do not. Standard error stays the test's.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::string binary = binary_path;
    char* argv[] = {binary.data(), nullptr};
    const int spawned = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        // posix_spawn leaves pid_ unspecified on failure, and stop() signals any pid_ above 0.
        pid_ = -1;
        return;
    }
    stdout_fd_ = fds[0];

    // Read until the UI line (at most 20 s), then keep draining in the background.
    constexpr std::string_view kPrefix = "Quorvel UI: http://127.0.0.1:";
    constexpr std::string_view kToken = "/main.html#token=";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string seen;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{stdout_fd_, POLLIN, 0};
        // Waits in slices of 200 ms, so that the deadline is looked at even while the program is
        // silent.
        if (::poll(&p, 1, 200) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
        if (n <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(n));
        const auto at = seen.find(kPrefix);
        const auto end = at == std::string::npos ? at : seen.find('\n', at);
        if (end != std::string::npos) {
            const std::string line = seen.substr(at + kPrefix.size(), end - at - kPrefix.size());
            const auto token_at = line.find(kToken);
            // For "4100/main.html#token=ab" `token_at` is 4, the port 4100 and the token "ab". A
            // complete line without the token part ends the reading too, with port_ still 0.
            if (token_at != std::string::npos) {
                port_ = std::atoi(line.substr(0, token_at).c_str());
                token_ = line.substr(token_at + kToken.size());
            }
            break;
        }
    }
    output_ = seen;
    // The pipe must still be emptied after the UI line: once full, it would block the program on
    // its next write. output_ is set before this thread exists, hence without the lock.
    reader_ = std::thread([this] {
        char buffer[4096];
        while (true) {
            const ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
            if (n <= 0) return;
            std::lock_guard lock(mutex_);
            output_.append(buffer, static_cast<std::size_t>(n));
        }
    });
}

RunningQuorvel::~RunningQuorvel() { stop(); }

void RunningQuorvel::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // A second call, such as the destructor's after an explicit stop(), finds nothing to
        // signal.
        pid_ = -1;
    }
    // The reader uses stdout_fd_ until the output ends, so the descriptor is closed after the
    // join; closed earlier, its number could go to another file meanwhile.
    if (reader_.joinable()) reader_.join();
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    stdout_fd_ = -1;
}

std::string RunningQuorvel::output() const {
    std::lock_guard lock(mutex_);
    return output_;
}

std::pair<int, Json> RunningQuorvel::call(const std::string& command, const Json& args, const std::string& window) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60, 0);
    httplib::Headers headers = {{"Authorization", "Bearer " + token_}, {"X-Tarnel-Window", window}};
    auto res = client.Post(("/ipc/" + command).c_str(), headers, args.dump(), "application/json");
    if (!res) return {0, Json(nullptr)};
    return {res->status, Json::parse(res->body, nullptr, false)};
}

Json RunningQuorvel::state() {
    httplib::Client client("127.0.0.1", port_);
    auto res = client.Get("/shell/state", {{"Authorization", "Bearer " + token_}});
    if (!res) return Json(nullptr);
    return Json::parse(res->body, nullptr, false);
}

EventStream::EventStream(int port, const std::string& token, const std::string& window)
    : client_(std::make_unique<httplib::Client>("127.0.0.1", port)) {
    client_->set_read_timeout(3600, 0);
    thread_ = std::thread([this, token, window] {
        httplib::Headers headers = {{"Authorization", "Bearer " + token}};
        (void)client_->Get(("/events?window=" + window).c_str(), headers, [this](const char* data, size_t length) {
            std::lock_guard lock(mutex_);
            if (stopping_) return false;
            connected_ = true;
            buffer_.append(data, length);
            std::size_t end;
            while ((end = buffer_.find("\n\n")) != std::string::npos) {
                const std::string frame = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                SseEvent event;
                std::string data_text;
                std::size_t start = 0;
                while (start < frame.size()) {
                    std::size_t stop = frame.find('\n', start);
                    if (stop == std::string::npos) stop = frame.size();
                    const std::string line = frame.substr(start, stop - start);
                    if (line.starts_with("event: ")) event.name = line.substr(7);
                    else if (line.starts_with("data: ")) data_text += line.substr(6);
                    start = stop + 1;
                }
                // A frame without a name, such as a comment, is not stored, though it has already
                // set connected_.
                if (event.name.empty()) continue;
                event.data = Json::parse(data_text, nullptr, false);
                events_.push_back(std::move(event));
            }
            changed_.notify_all();
            return true;
        });
        std::lock_guard lock(mutex_);
        // The GET has returned, so no more events will come: this lets wait_for give up with -1
        // instead of waiting out its time-out.
        stopping_ = true;
        changed_.notify_all();
    });
}

EventStream::~EventStream() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // stop() wakes a GET blocked in a read. mutex_ is released by now, since the callback needs it
    // to see stopping_ and return false.
    client_->stop();
    if (thread_.joinable()) thread_.join();
}

bool EventStream::wait_connected(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return connected_; });
}

long EventStream::wait_for(std::size_t from, const std::function<bool(const SseEvent&)>& match,
                           std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    long found = -1;
    // With 2 events stored, a test can take size() as `from`, act, and match what arrives from
    // index 2 on. Each wake scans again from `from`. `match` runs with mutex_ held, so it must not
    // call this stream's methods.
    changed_.wait_for(lock, timeout, [&] {
        for (std::size_t i = from; i < events_.size(); ++i)
            if (match(events_[i])) {
                found = static_cast<long>(i);
                return true;
            }
        return stopping_;
    });
    return found;
}

std::vector<SseEvent> EventStream::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::size_t EventStream::size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
}

}  // namespace tarnel::testing
