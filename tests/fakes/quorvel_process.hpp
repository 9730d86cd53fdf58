#pragma once
// The real `quorvel` binary started headless with a temporary HOME, driven over its bridge.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace httplib { class Client; }

namespace tarnel::testing {

// A fresh temporary folder, removed with its content when the object goes.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    ~TempDir();
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct HttpAnswer {
    int status = 0;   // 0: no answer (connection failed)
    std::string body;
    [[nodiscard]] Json json() const { return Json::parse(body, nullptr, false); }
};

struct SseEvent {
    std::string event;
    Json data;
};

// A Server-Sent Events stream of one window, read on its own thread.
class EventStream {
public:
    EventStream(int port, const std::string& token, const std::string& window);
    EventStream(const EventStream&) = delete;
    ~EventStream();

    // True once the bridge has registered the stream.
    [[nodiscard]] bool wait_connected(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The next event of that name (earlier events of other names are skipped and kept).
    [[nodiscard]] std::optional<SseEvent> next(const std::string& name,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(10));
    [[nodiscard]] std::vector<SseEvent> received();

private:
    void on_data(const char* data, std::size_t size);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<SseEvent> events_;
    std::vector<SseEvent> all_;
    std::string buffer_;
    bool connected_ = false;
    bool stop_ = false;
    httplib::Client* client_ = nullptr;
    std::thread reader_;
};

// Whether a process's standard error holds a report of AddressSanitizer or UBSan.
[[nodiscard]] bool sanitizer_report(std::string_view errors);

class QuorvelProcess {
public:
    struct Options {
        std::map<std::string, std::string> env;   // added to (or replacing) the inherited environment
        std::vector<std::string> unset;            // removed from it
        bool wait_for_ui = true;
        std::filesystem::path binary;              // another copy of the program; empty: the built one
    };

    explicit QuorvelProcess(const std::filesystem::path& home) : QuorvelProcess(home, Options()) {}
    QuorvelProcess(const std::filesystem::path& home, Options options);
    QuorvelProcess(const QuorvelProcess&) = delete;
    ~QuorvelProcess();

    [[nodiscard]] bool started() const { return port_ > 0; }
    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] const std::string& token() const { return token_; }
    [[nodiscard]] pid_t pid() const { return pid_; }

    HttpAnswer invoke(const std::string& command, const Json& args = Json::object(),
                      const std::string& window = "main");
    HttpAnswer post(const std::string& path, const std::string& body = "",
                    std::map<std::string, std::string> headers = {}, bool with_token = true);
    HttpAnswer get(const std::string& path, std::map<std::string, std::string> headers = {},
                   bool with_token = true);
    [[nodiscard]] Json shell_state();
    [[nodiscard]] std::unique_ptr<EventStream> events(const std::string& window = "main");

    // Waits for the process to end; its exit status, or nothing on time-out (then it is killed).
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void kill_hard();
    // Everything the process wrote to standard output and standard error so far.
    [[nodiscard]] std::string output();
    [[nodiscard]] std::string errors();

private:
    void drain(int fd, std::string& into, bool parse_ui);

    pid_t pid_ = -1;
    int port_ = 0;
    std::string token_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    std::thread out_reader_;
    std::thread err_reader_;
    std::optional<int> status_;
    int streams_ended_ = 0;
};

}  // namespace tarnel::testing
