#pragma once
// The real quorvel binary started headless for integration tests: a temporary HOME, a free
// bridge port, the UI line read from its standard output, command calls and the state over
// the bridge, and a window's event stream collected as it arrives.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "util/json.hpp"

namespace httplib { class Client; }

namespace tarnel::testing {

class RunningQuorvel {
public:
    // `binary` is QUORVEL_BINARY; `env` comes on top of HOME, TARNEL_SHELL=headless and
    // TARNEL_BRIDGE_PORT=0.
    RunningQuorvel(const std::string& binary, const std::string& home,
                   const std::map<std::string, std::string>& env = {});
    RunningQuorvel(const RunningQuorvel&) = delete;
    RunningQuorvel& operator=(const RunningQuorvel&) = delete;
    ~RunningQuorvel();

    [[nodiscard]] bool started() const { return port_ > 0; }
    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] const std::string& token() const { return token_; }
    [[nodiscard]] std::string output() const;

    // The HTTP status and the JSON answer of a command called from `window`.
    [[nodiscard]] std::pair<int, Json> call(const std::string& command, const Json& args = Json::object(),
                                            const std::string& window = "main");
    [[nodiscard]] Json state();
    void stop();

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string token_;
    int stdout_fd_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::string output_;
};

struct SseEvent {
    std::string name;
    Json data;
};

class EventStream {
public:
    EventStream(int port, const std::string& token, const std::string& window);
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;
    ~EventStream();

    [[nodiscard]] bool wait_connected(std::chrono::milliseconds timeout);
    // Waits until some event from index `from` on satisfies `match`; its index, or -1.
    [[nodiscard]] long wait_for(std::size_t from, const std::function<bool(const SseEvent&)>& match,
                                std::chrono::milliseconds timeout);
    [[nodiscard]] std::vector<SseEvent> events() const;
    [[nodiscard]] std::size_t size() const;

private:
    std::unique_ptr<httplib::Client> client_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string buffer_;
    std::vector<SseEvent> events_;
    bool connected_ = false;
    bool stopping_ = false;
};

}  // namespace tarnel::testing
