#pragma once
// The one HTTP client of the program (libcurl behind it). A client owns a connection cache that
// every request made through it shares, so repeated calls to one host reuse their connections.
// Plain http is refused unless the host is a loopback address: tokens never travel in the clear.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnel::util {

struct HttpClientOptions {
    std::optional<std::chrono::milliseconds> connect_timeout;
    // Closes a pooled connection that has been idle this long.
    std::optional<std::chrono::seconds> idle_timeout;
    std::optional<std::chrono::seconds> tcp_keepalive;
    // Gives up when no byte moves for this long; a transfer that keeps moving is never cut.
    std::optional<std::chrono::seconds> read_timeout;
    // Certificates to trust instead of the system's, for a server with its own (tests).
    std::optional<std::string> ca_file;
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Pulled by the client for the next piece of a streamed body: bytes that stay valid until the
// next pull (empty ends the body), or the text of an error that fails the request as a
// transport failure.
using BodyStream = std::function<std::expected<std::string_view, std::string>()>;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;   // names in lower case

// Takes a reply's body as it arrives, for bodies too large to hold. `open` hears the status and
// headers before the first piece; answering false keeps this reply's body in
// `HttpResponse::body` instead (an error page). Without `open` only a 2xx body is taken. `write`
// takes each piece, valid only during the call; an error text stops the transfer.
struct BodySink {
    std::function<bool(std::uint16_t status, const HttpHeaders& headers)> open;
    std::function<std::expected<void, std::string>(std::string_view piece)> write;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;                 // without the query
    QueryPairs query;                // form-encoded into the address, in this order
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When set, the body comes from here instead, announced with this Content-Length; the
    // client sets that header itself and adds no Content-Type.
    BodyStream body_stream;
    std::uint64_t body_stream_length = 0;
    // When set, the reply's body goes here; it must outlive the call.
    const BodySink* body_sink = nullptr;
    // Limit of the whole exchange, for the few requests that need one.
    std::optional<std::chrono::milliseconds> timeout;
    // Fails the request (Kind::TooLarge) once the kept body grows past this many bytes; a body
    // that goes to `body_sink` is not counted.
    std::optional<std::size_t> max_body;
    // Asked about once a second for as long as the exchange lasts, also while no byte moves:
    // true stops it at once (Kind::Aborted). A cancel so needs no data to arrive.
    std::function<bool()> abort_when;
};

struct HttpResponse {
    std::uint16_t status = 0;
    HttpHeaders headers;
    std::string body;

    [[nodiscard]] std::optional<std::string> header(std::string_view lower_name) const;
};

struct HttpError {
    // Body: the transfer failed (or the sink stopped it) after the sink had taken bytes of the
    // body, so sending the request again would not continue it. Aborted: `abort_when` stopped
    // it; sending it again is the caller's choice. TooLarge: the kept body grew past
    // `max_body`; the same request would meet the same answer.
    enum class Kind { Build, Transport, Body, Aborted, TooLarge };
    Kind kind = Kind::Transport;
    // The client's own description; never carries the query of the address.
    std::string text;
    // The reply's status when its head had arrived and the body then failed; else 0.
    std::uint16_t status = 0;
};

class HttpClient {
public:
    // Falls back to default settings when the options cannot be applied.
    [[nodiscard]] static std::shared_ptr<HttpClient> create(HttpClientOptions options = {});
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    ~HttpClient();

    // Safe to call from any number of threads at once.
    [[nodiscard]] std::expected<HttpResponse, HttpError> send(const HttpRequest& request) const;

private:
    struct Shared;
    explicit HttpClient(HttpClientOptions options);
    HttpClientOptions options_;
    std::unique_ptr<Shared> shared_;
};

// "a=1&b=x+y": application/x-www-form-urlencoded, in the given order.
[[nodiscard]] std::string form_encode(const QueryPairs& pairs);

// The address with its query and fragment cut, for messages and logs.
[[nodiscard]] std::string url_without_query(std::string_view url);

struct UrlOrigin {
    std::string scheme;   // lower case
    std::string host;     // lower case, as the request would connect to it
};
// The scheme and host of an address as libcurl reads it, or none when it cannot be parsed.
[[nodiscard]] std::optional<UrlOrigin> url_origin(std::string_view url);

// True for http(s) addresses whose host is 127.0.0.0/8, ::1 or "localhost".
[[nodiscard]] bool is_loopback_url(std::string_view url);

// The standard reason phrase of a status, or "<unknown status code>".
[[nodiscard]] std::string_view status_reason(std::uint16_t status);

}  // namespace tarnel::util
