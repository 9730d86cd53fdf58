#pragma once
// A small HTTP/1.1 server for the loopback bridge: one thread multiplexes every connection, so a
// slow, idle or streaming client holds no thread. Each request's head is shown to a check before
// any of its body is read; bodies, heads and connections are capped; answers and stream frames
// may come from any thread, in any order, long after the request.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace tarnel::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string path;    // percent-decoded, without the query
    std::string query;   // raw, after '?'
    HttpHeaders headers; // names lower-cased, in arrival order
    std::string body;

    // The value of the only header of that name; empty when absent.
    [[nodiscard]] std::string header(std::string_view lower_name) const;
    [[nodiscard]] std::size_t header_count(std::string_view lower_name) const;
    // A query parameter, decoded; empty when absent.
    [[nodiscard]] std::string param(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::string content_type;
    std::string body;
    HttpHeaders headers;
};

struct ServerCore;

// A stream answer (Server-Sent Events): frames are queued for the connection until it closes.
class HttpStream {
public:
    HttpStream(std::shared_ptr<ServerCore> core, std::uint64_t connection);
    // False once the connection is gone; the frame is then dropped.
    bool write(std::string frame);
    void close();
    [[nodiscard]] bool closed() const;

private:
    friend class HttpReply;
    std::shared_ptr<ServerCore> core_;
    std::uint64_t connection_;
    std::shared_ptr<std::atomic<bool>> closed_;
};

// Answers one request, once, from any thread. An exchange dropped unanswered closes the connection.
class HttpReply {
public:
    HttpReply(std::shared_ptr<ServerCore> core, std::uint64_t connection);
    HttpReply(HttpReply&&) noexcept = default;
    HttpReply& operator=(HttpReply&&) noexcept = default;
    HttpReply(const HttpReply&) = delete;
    ~HttpReply();

    void send(HttpResponse response);
    // Starts a stream answer; `heartbeat` is written whenever the stream has been quiet for the
    // heartbeat period, so a peer that left is noticed. `on_close` runs on the server thread.
    std::shared_ptr<HttpStream> stream(std::string content_type, HttpHeaders headers, std::string heartbeat,
                                       std::function<void()> on_close);

private:
    std::shared_ptr<ServerCore> core_;
    std::uint64_t connection_ = 0;
};

struct ServerLimits {
    std::size_t max_connections = 256;
    std::size_t max_connections_per_peer = 192;
    std::size_t max_head_bytes = 64 * 1024;
    std::size_t max_header_count = 100;
    std::size_t max_body_bytes = 8 * 1024 * 1024;
    std::chrono::milliseconds head_deadline{10'000};     // for the whole head, from its first byte
    std::chrono::milliseconds body_deadline{30'000};
    std::chrono::milliseconds idle_timeout{60'000};      // a kept-alive connection between requests
    std::chrono::milliseconds heartbeat{1'000};
    std::size_t max_stream_backlog = 8 * 1024 * 1024;   // a stream whose reader stalls is closed
};

class LoopbackServer {
public:
    // Refuses a request from its head alone (nothing of the body has been read); empty to go on.
    using HeadCheck = std::function<std::optional<HttpResponse>(const HttpRequest&)>;
    // Runs on the server thread and must not block: slow work answers later through the reply.
    using Handler = std::function<void(HttpRequest&&, HttpReply)>;

    // Binds 127.0.0.1:`port` (0: any free port).
    [[nodiscard]] static Result<std::unique_ptr<LoopbackServer>> bind(int port, ServerLimits limits = {});
    LoopbackServer(const LoopbackServer&) = delete;
    ~LoopbackServer();

    void start(HeadCheck check, Handler handler);
    void stop();
    [[nodiscard]] int port() const { return port_; }

    // The error answer of the bridge: a JSON string.
    [[nodiscard]] static HttpResponse json_error(int status, std::string_view message);

private:
    LoopbackServer() = default;
    void loop();

    struct Loop;
    std::unique_ptr<Loop> loop_;
    std::shared_ptr<ServerCore> core_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace tarnel::platform
