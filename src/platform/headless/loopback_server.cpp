#include "platform/headless/loopback_server.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <variant>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/shell_common.hpp"
#include "platform/unique_fd.hpp"
#include "util/percent.hpp"
#include "util/text.hpp"

namespace tarnel::platform {

using Clock = std::chrono::steady_clock;

// A message from a reply or stream to the server thread. Respond uses response, Frame uses frame,
// and OpenStream uses response, heartbeat, on_close and closed; CloseStream and Drop need just the
// connection id.
struct ServerAction {
    enum class Kind { Respond, OpenStream, Frame, CloseStream, Drop };
    Kind kind = Kind::Respond;
    std::uint64_t connection = 0;
    HttpResponse response;
    std::string frame;
    std::string heartbeat;
    std::function<void()> on_close;
    std::shared_ptr<std::atomic<bool>> closed;
};

// What answers share with the server thread: a queue of actions and the descriptor that wakes it.
struct ServerCore {
    // Guards the queue, the stopped flag and the lifetime of wake_fd. The server's destructor
    // closes the descriptor under this lock after stopped is set, so post cannot write to a number
    // that has since been given to something else.
    std::mutex mutex;
    std::vector<ServerAction> actions;
    UniqueFd wake_fd;
    bool stopped = false;

    // May be called from whichever thread holds a reply or stream. Actions keep their posting
    // order, and those that come after the stop are discarded.
    void post(ServerAction action) {
        std::lock_guard lock(mutex);
        if (stopped) return;
        actions.push_back(std::move(action));
        // The eventfd adds up what is written, and the loop reads the sum once and takes the whole
        // queue, so several posts may share one wakeup.
        const std::uint64_t one = 1;
        (void)!::write(wake_fd.get(), &one, sizeof one);
    }
};

namespace {

// Ids 0 and 1 mark the listening socket and the wake descriptor in epoll data; connection ids
// start at 2 and so cannot collide with them.
constexpr std::uint64_t kListenId = 0;
constexpr std::uint64_t kWakeId = 1;
// How long a connection stays open for discarding input after its last answer has been written and
// its sending side shut.
constexpr auto kLingerAfterClose = std::chrono::milliseconds(1000);

// A decoded NUL byte would cut the path or parameter short wherever it is read as a C string.
std::optional<std::string> refuse_nul(std::optional<std::string> decoded) {
    if (decoded && decoded->find('\0') != std::string::npos) return std::nullopt;
    return decoded;
}

// The characters HTTP allows in methods and header names. Setting bit 0x20 folds upper case onto
// lower case: 'A' is 0x41 and becomes 0x61, which is 'a'.
bool is_token_char(char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Strips spaces and tabs alone, the optional whitespace of HTTP fields. The result is a view into
// the caller's text.
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Looks for one item in a comma-separated header value, ignoring case. In "foo, Close" the first
// item is "foo"; the rest, " Close", is trimmed and matches "close". Whole items are compared, so
// "closed" does not match.
bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        if (util::equals_ignore_ascii_case(trim_ows(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

const char* reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

struct HeadError {
    int status;
    std::string message;
};

// The version is kept beside the request because it decides whether the connection persists by
// default.
struct ParsedHead {
    HttpRequest request;
    bool http10 = false;
};

// Parses a head whose closing blank line has already been cut off. The first nonblank line is the
// request line and the others are header fields. The result owns copies of its text, so the caller
// may erase the input buffer afterwards.
std::variant<ParsedHead, HeadError> parse_head(std::string_view head, const ServerLimits& limits) {
    ParsedHead parsed;
    HttpRequest& req = parsed.request;
    auto bad = [](std::string message) { return HeadError{400, std::move(message)}; };
    bool first = true;
    while (!head.empty()) {
        const auto nl = head.find('\n');
        std::string_view line = head.substr(0, nl);
        head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
        // One CR is removed, so a line ending in two still holds a CR and is refused below.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        for (char c : line)
            if (c == '\r' || c == '\0') return bad("bad request: control character in the head");
        if (first) {
            first = false;
            const auto sp1 = line.find(' ');
            // Exactly two spaces are required. In "GET /a?x=1 HTTP/1.1" they stand at 3 and 10,
            // which gives a target of 6 characters from position 4. A missing first space carries
            // npos into sp2, so one test covers both.
            const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
            if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
                return bad("bad request: malformed request line");
            req.method = std::string(line.substr(0, sp1));
            const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
            const std::string_view version = line.substr(sp2 + 1);
            if (req.method.empty() || !std::ranges::all_of(req.method, is_token_char))
                return bad("bad request: malformed method");
            if (version == "HTTP/1.0") parsed.http10 = true;
            else if (version != "HTTP/1.1") return bad("bad request: unsupported HTTP version");
            // Only targets that start with a slash are taken; the "*" form and absolute URLs are
            // refused.
            if (target.empty() || target.front() != '/') return bad("bad request: malformed target");
            // Read as unsigned, so bytes from 0x80 up compare as large values and are refused
            // instead of turning negative.
            for (unsigned char c : target)
                if (c <= 0x20 || c >= 0x7f) return bad("bad request: malformed target");
            const auto q = target.find('?');
            // The split at the question mark comes before decoding, so an encoded one (%3F) stays
            // in the path and does not start a query.
            auto path = refuse_nul(util::percent_decode(target.substr(0, q)));
            if (!path) return bad("bad request: malformed path");
            req.path = std::move(*path);
            // Kept undecoded: param has to split on & and = before decoding, or an encoded
            // separator would break a value apart.
            if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
            continue;
        }
        if (line.front() == ' ' || line.front() == '\t') return bad("bad request: folded header line");
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return bad("bad request: malformed header line");
        const std::string_view name = line.substr(0, colon);
        // This also refuses a space between name and colon, since a space is not a token
        // character.
        if (!std::ranges::all_of(name, is_token_char)) return bad("bad request: malformed header name");
        // Tested before adding, so exactly max_header_count fields are accepted and the next one
        // is refused.
        if (req.headers.size() >= limits.max_header_count) return HeadError{431, "too many header fields"};
        // Names are stored in lower case, which is why lookups take a lower-case name. Repeated
        // fields stay as separate entries in order of arrival.
        req.headers.emplace_back(util::ascii_lower(name), std::string(trim_ows(line.substr(colon + 1))));
    }
    if (first) return bad("bad request: no request line");
    return parsed;
}

}  // namespace

// Gives the first field of that name. An absent field and an empty one both read as "", so callers
// that must tell them apart use header_count.
std::string HttpRequest::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers)
        if (name == lower_name) return value;
    return {};
}

std::size_t HttpRequest::header_count(std::string_view lower_name) const {
    return static_cast<std::size_t>(std::ranges::count_if(headers, [&](const auto& h) { return h.first == lower_name; }));
}

// Decodes the query on each call and returns the first match: for "a=1&a=2", asking for a gives
// "1". A missing name, a name without = and a value that does not decode all give "". A key that
// does not decode is passed over.
std::string HttpRequest::param(std::string_view name) const {
    std::string_view rest = query;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const auto eq = pair.find('=');
        if (auto key = refuse_nul(util::form_decode(pair.substr(0, eq))); key && *key == name) {
            if (eq == std::string_view::npos) return {};
            return refuse_nul(util::form_decode(pair.substr(eq + 1))).value_or("");
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return {};
}

// The closed flag is shared with the connection, so the server thread can mark the stream closed
// and a writer sees it without taking the core's lock.
HttpStream::HttpStream(std::shared_ptr<ServerCore> core, std::uint64_t connection)
    : core_(std::move(core)), connection_(connection), closed_(std::make_shared<std::atomic<bool>>(false)) {}

// True means the frame was handed over, not that it was sent. The connection may still go away
// before the action is applied, and the frame is then dropped.
bool HttpStream::write(std::string frame) {
    if (closed_->load()) return false;
    ServerAction action;
    action.kind = ServerAction::Kind::Frame;
    action.connection = connection_;
    action.frame = std::move(frame);
    core_->post(std::move(action));
    return true;
}

void HttpStream::close() {
    // The exchange lets only the first call post the action. Frames queued earlier are applied
    // before it, because the queue keeps its order.
    if (closed_->exchange(true)) return;
    ServerAction action;
    action.kind = ServerAction::Kind::CloseStream;
    action.connection = connection_;
    core_->post(std::move(action));
}

bool HttpStream::closed() const { return closed_->load(); }

HttpReply::HttpReply(std::shared_ptr<ServerCore> core, std::uint64_t connection)
    : core_(std::move(core)), connection_(connection) {}

// A reply that goes away unanswered drops its connection. Without this the peer would wait without
// end, as the timers do not touch a connection whose request is with the handler.
HttpReply::~HttpReply() {
    if (!core_) return;
    ServerAction action;
    action.kind = ServerAction::Kind::Drop;
    action.connection = connection_;
    core_->post(std::move(action));
}

void HttpReply::send(HttpResponse response) {
    if (!core_) return;
    ServerAction action;
    action.kind = ServerAction::Kind::Respond;
    action.connection = connection_;
    action.response = std::move(response);
    core_->post(std::move(action));
    // An empty core marks the reply as used, so a second send, a later stream call and the
    // destructor do nothing.
    core_.reset();
}

// Turns the reply into an open-ended answer, or returns null when it was already used. The opening
// action is posted before the stream is handed back, so frames the caller writes come after the
// response head.
std::shared_ptr<HttpStream> HttpReply::stream(std::string content_type, HttpHeaders headers, std::string heartbeat,
                                              std::function<void()> on_close) {
    if (!core_) return nullptr;
    auto stream = std::make_shared<HttpStream>(core_, connection_);
    ServerAction action;
    action.kind = ServerAction::Kind::OpenStream;
    action.connection = connection_;
    action.response.content_type = std::move(content_type);
    action.response.headers = std::move(headers);
    action.heartbeat = std::move(heartbeat);
    action.on_close = std::move(on_close);
    // The same atomic the stream reads; the connection keeps it and sets it when it closes.
    action.closed = stream->closed_;
    core_->post(std::move(action));
    core_.reset();
    return stream;
}

HttpResponse LoopbackServer::json_error(int status, std::string_view message) {
    return HttpResponse{status, "application/json", page_json_text(Json(std::string(message))), {}};
}

// The server thread's working state. Once start has run, other threads reach it just through the
// core's queue, so its members need no lock.
struct LoopbackServer::Loop {
    // A request goes from Head through Body to Waiting while the handler has it. The answer leads
    // back to Head on a kept connection, or to Draining; opening a stream leads to Streaming. A
    // refusal goes straight to Draining.
    enum class State { Head, Body, Waiting, Streaming, Draining };
    struct Connection {
        UniqueFd fd;
        std::uint64_t id = 0;
        std::uint32_t peer = 0;
        State state = State::Head;
        std::string in;
        std::string out;
        std::size_t out_sent = 0;
        HttpRequest request;
        std::size_t body_length = 0;
        bool keep_alive = true;
        bool close_when_flushed = false;
        // Separates a quiet kept connection, closed silently on timeout, from a half-sent head,
        // which is answered with 408.
        bool head_started = false;
        bool reading = true;
        bool writing = false;
        // The peer shut its sending side (`nc -N`, a script's half-close) while its request runs:
        // it still reads, so the answer is written and the connection closed after it.
        bool peer_done = false;
        Clock::time_point deadline;
        Clock::time_point last_write;
        std::string heartbeat;
        std::function<void()> on_close;
        std::shared_ptr<std::atomic<bool>> stream_closed;
    };

    ServerLimits limits;
    UniqueFd listen_fd;
    UniqueFd epoll_fd;
    std::shared_ptr<ServerCore> core;
    HeadCheck check;
    Handler handler;
    std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections;
    std::map<std::uint32_t, std::size_t> per_peer;
    // Counts up and is not reused, so an action for a closed connection cannot reach a newer one,
    // even when the descriptor number is the same.
    std::uint64_t next_id = 2;

    // Streams read as closed from here on, but their on_close callbacks are not run at shutdown.
    ~Loop() {
        for (auto& [id, c] : connections) {
            c->fd.reset();
            if (c->stream_closed) c->stream_closed->store(true);
        }
    }

    void watch(Connection& c) {
        epoll_event ev{};
        // A peer's hang-up is only watched while reading: it would wake the loop without end otherwise.
        ev.events = (c.reading ? EPOLLIN | EPOLLRDHUP : 0u) | (c.writing ? EPOLLOUT : 0u);
        ev.data.u64 = c.id;
        ::epoll_ctl(epoll_fd.get(), EPOLL_CTL_MOD, c.fd.get(), &ev);
    }

    void set_interest(Connection& c, bool reading, bool writing) {
        // Skips the system call when nothing changes, which is the usual case after a flush.
        if (c.reading == reading && c.writing == writing) return;
        c.reading = reading;
        c.writing = writing;
        watch(c);
    }

    void close_connection(std::uint64_t id) {
        auto it = connections.find(id);
        if (it == connections.end()) return;
        // Taken out of the map first, so the connection can no longer be found when on_close runs.
        // The object itself lives until this function returns.
        std::unique_ptr<Connection> c = std::move(it->second);
        connections.erase(it);
        // Out of the epoll set before the number is free for the next descriptor.
        ::epoll_ctl(epoll_fd.get(), EPOLL_CTL_DEL, c->fd.get(), nullptr);
        c->fd.reset();
        if (auto p = per_peer.find(c->peer); p != per_peer.end() && --p->second == 0) per_peer.erase(p);
        if (c->stream_closed) c->stream_closed->store(true);
        // Runs on the server thread, last, when the flag is already set and the peer's count is
        // updated. A slow callback would hold up the other connections.
        if (c->on_close) c->on_close();
    }

    // The oldest connection that is between requests or still sending a head: the one to give up
    // when the caps are reached, so a flood of idle sockets cannot lock real callers out.
    std::optional<std::uint64_t> evictable(std::optional<std::uint32_t> peer) const {
        std::optional<std::uint64_t> oldest;
        // Ids grow with each accept, so the smallest id is the oldest connection. Those reading a
        // body, waiting for an answer or streaming are not candidates.
        for (const auto& [id, c] : connections)
            if (c->state == State::Head && (!peer || c->peer == *peer) && (!oldest || id < *oldest)) oldest = id;
        return oldest;
    }

    void accept_all() {
        while (true) {
            sockaddr_in addr{};
            socklen_t len = sizeof addr;
            UniqueFd fd(::accept4(listen_fd.get(), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!fd) return;
            // Sends short answers and stream frames at once instead of holding them back to fill a
            // packet.
            const int one = 1;
            ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            const std::uint32_t peer = addr.sin_addr.s_addr;
            // The per-peer cap is handled first, since closing one of the peer's own connections
            // also frees a place under the total cap.
            if (per_peer[peer] >= limits.max_connections_per_peer) {
                if (auto victim = evictable(peer)) close_connection(*victim);
            }
            if (connections.size() >= limits.max_connections) {
                if (auto victim = evictable(std::nullopt)) close_connection(*victim);
            }
            // Still at a cap means there was nothing to evict. The new socket is closed as fd
            // leaves scope, and the zero entry that the lookup created is removed.
            if (connections.size() >= limits.max_connections || per_peer[peer] >= limits.max_connections_per_peer) {
                if (per_peer[peer] == 0) per_peer.erase(peer);
                continue;
            }
            auto c = std::make_unique<Connection>();
            c->fd = std::move(fd);
            c->id = next_id++;
            c->peer = peer;
            c->deadline = Clock::now() + limits.idle_timeout;
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.u64 = c->id;
            if (::epoll_ctl(epoll_fd.get(), EPOLL_CTL_ADD, c->fd.get(), &ev) != 0) continue;
            ++per_peer[peer];
            connections.emplace(c->id, std::move(c));
        }
    }

    // Adds to the output buffer without sending, so an answer lines up behind bytes that are still
    // unsent. Without a length the body ends where the connection does, which is how streams are
    // framed.
    void append_response(Connection& c, const HttpResponse& r, bool keep_alive, bool has_length = true) {
        std::string& o = c.out;
        o += fmt::format("HTTP/1.1 {} {}\r\n", r.status, reason_phrase(r.status));
        if (!r.content_type.empty()) o += fmt::format("Content-Type: {}\r\n", r.content_type);
        for (const auto& [name, value] : r.headers) o += fmt::format("{}: {}\r\n", name, value);
        if (has_length) o += fmt::format("Content-Length: {}\r\n", r.body.size());
        o += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
        o += r.body;
    }

    // Answers and ends the connection without reading the rest of what the peer sends.
    void refuse(Connection& c, const HttpResponse& r) {
        c.in.clear();
        c.in.shrink_to_fit();
        c.request = HttpRequest{};
        append_response(c, r, false);
        c.close_when_flushed = true;
        c.state = State::Draining;
        c.deadline = Clock::now() + limits.body_deadline;
        flush(c);
    }

    // Sends until the buffer is empty or the socket is full. A failed send closes the connection
    // and destroys c, so the reference may be dead on return.
    void flush(Connection& c) {
        while (c.out_sent < c.out.size()) {
            // MSG_NOSIGNAL turns a write to a vanished peer into an error; the default SIGPIPE
            // would end the process.
            const ssize_t n = ::send(c.fd.get(), c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Writability is watched just while bytes are left over. A socket with room is
                // writable nearly all the time and would keep waking the loop.
                set_interest(c, c.reading, true);
                return;
            }
            if (n <= 0) return close_connection(c.id);
            c.out_sent += static_cast<std::size_t>(n);
            c.last_write = Clock::now();
        }
        c.out.clear();
        c.out_sent = 0;
        // Gives back the memory of a large answer, so a quiet kept connection does not hold on to
        // it.
        if (c.out.capacity() > 256 * 1024) c.out.shrink_to_fit();
        set_interest(c, c.reading, false);
        if (c.close_when_flushed && c.state == State::Draining) {
            // Half-close and discard what still comes, so the peer reads the answer instead of a reset.
            ::shutdown(c.fd.get(), SHUT_WR);
            // Cleared so that the shutdown happens once. Reading is turned on below to notice the
            // peer's own close, which ends the linger early.
            c.close_when_flushed = false;
            c.deadline = Clock::now() + kLingerAfterClose;
            set_interest(c, true, false);
        }
    }

    void start_head(Connection& c) {
        c.state = State::Head;
        // Pipelined bytes may already be here; then the next head has begun and the head deadline
        // applies at once.
        c.head_started = !c.in.empty();
        c.deadline = Clock::now() + (c.head_started ? limits.head_deadline : limits.idle_timeout);
        set_interest(c, true, c.writing);
    }

    // Moves the connection on as far as its buffered input allows. It hands over at most one
    // request, then returns; the next one is taken up after the answer, which keeps answers in
    // request order.
    void take_input(Connection& c) {
        while (connections.contains(c.id)) {
            if (c.state == State::Head) {
                // The deadline is set at the first byte and not renewed by later ones, so sending
                // a head slowly does not extend it.
                if (!c.in.empty() && !c.head_started) {
                    c.head_started = true;
                    c.deadline = Clock::now() + limits.head_deadline;
                }
                // Blank lines before a request line are allowed and skipped.
                while (c.in.starts_with("\r\n") || c.in.starts_with("\n")) c.in.erase(0, c.in[0] == '\r' ? 2 : 1);
                std::size_t end = std::string::npos, skip = 0;
                // The earlier of the two blank-line forms ends the head. For "GET /
                // HTTP/1.1\r\nHost: a\r\n\r\n" end is 23 and skip is 4, so 27 bytes are erased and
                // a body would start right after them.
                if (auto crlf = c.in.find("\r\n\r\n"); crlf != std::string::npos) end = crlf, skip = 4;
                if (auto lf = c.in.find("\n\n"); lf != std::string::npos && lf < end) end = lf, skip = 2;
                if (end == std::string::npos) {
                    if (c.in.size() > limits.max_head_bytes)
                        return refuse(c, json_error(431, "the request head is too large"));
                    return;
                }
                // A single read can bring a complete head that is over the limit, so the size is
                // tested here as well.
                if (end > limits.max_head_bytes) return refuse(c, json_error(431, "the request head is too large"));
                auto parsed = parse_head(std::string_view(c.in).substr(0, end), limits);
                c.in.erase(0, end + skip);
                if (auto* e = std::get_if<HeadError>(&parsed)) return refuse(c, json_error(e->status, e->message));
                ParsedHead head = std::move(std::get<ParsedHead>(parsed));
                if (auto refused = head_problem(head)) return refuse(c, *refused);
                // Runs before the body is read, so a refused request costs no body buffer. An
                // empty check lets the request through.
                if (auto refused = check ? check(head.request) : std::nullopt) return refuse(c, *refused);
                const std::string connection = head.request.header("connection");
                // HTTP/1.1 keeps the connection unless told to close; HTTP/1.0 closes it unless
                // asked to keep it.
                c.keep_alive = head.http10 ? has_token(connection, "keep-alive") : !has_token(connection, "close");
                if (head.request.header_count("content-length") > 0) {
                    const std::string length = head.request.header("content-length");
                    std::uint64_t n = 0;
                    // head_problem has already ensured that there are digits and nothing else, so
                    // overflow is the one error left, and it counts as too large.
                    auto [ptr, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
                    if (ec == std::errc::result_out_of_range || (ec == std::errc() && n > limits.max_body_bytes))
                        return refuse(c, json_error(413, fmt::format("the request body is larger than {} bytes",
                                                                     limits.max_body_bytes)));
                    c.body_length = static_cast<std::size_t>(n);
                } else {
                    c.body_length = 0;
                }
                c.request = std::move(head.request);
                // The declared length has been held to max_body_bytes above, which bounds this
                // allocation.
                c.request.body.reserve(c.body_length);
                if (c.body_length > c.in.size() &&
                    util::equals_ignore_ascii_case(c.request.header("expect"), "100-continue")) {
                    c.out += "HTTP/1.1 100 Continue\r\n\r\n";
                    flush(c);
                    if (!connections.contains(c.id)) return;
                }
                c.state = State::Body;
                c.deadline = Clock::now() + limits.body_deadline;
            }
            if (c.state == State::Body) {
                // Takes no more than the body still lacks. With a length of 10, 4 bytes stored and
                // 9 buffered, it takes 6 and leaves 3 for the next request. A length of 0 takes
                // nothing and goes straight on.
                const std::size_t take = std::min(c.in.size(), c.body_length - c.request.body.size());
                c.request.body.append(c.in, 0, take);
                c.in.erase(0, take);
                if (c.request.body.size() < c.body_length) return;
                if (c.in.capacity() > limits.max_head_bytes * 2) c.in.shrink_to_fit();
                // Answers are applied only in this state, and it has no deadline: the handler may
                // take as long as it needs.
                c.state = State::Waiting;
                // Pipelined requests wait in the buffer; past a head's worth, stop reading.
                if (c.in.size() > limits.max_head_bytes) set_interest(c, false, c.writing);
                HttpRequest request = std::move(c.request);
                c.request = HttpRequest{};
                try {
                    handler(std::move(request), HttpReply(core, c.id));
                } catch (const std::exception& e) {
                    ServerAction fallback;
                    fallback.kind = ServerAction::Kind::Respond;
                    fallback.connection = c.id;
                    fallback.response = json_error(500, std::string("internal error: ") + e.what());
                    core->post(std::move(fallback));
                }
                return;
            }
            return;
        }
    }

    // What the protocol itself refuses, before the program's own check sees the head.
    static std::optional<HttpResponse> head_problem(const ParsedHead& head) {
        const HttpRequest& r = head.request;
        // Required of HTTP/1.0 requests too.
        if (r.header_count("host") != 1) return json_error(400, "bad request: a request needs exactly one Host header");
        // Chunked bodies are not decoded here, so Content-Length is the single way to frame a
        // request body.
        if (r.header_count("transfer-encoding") > 0)
            return json_error(411, "a request body needs a Content-Length");
        if (r.header_count("content-length") > 1) return json_error(400, "bad request: several Content-Length headers");
        if (r.header_count("content-length") == 1) {
            const std::string length = r.header("content-length");
            // Signs, inner spaces and lists such as "5, 5" are refused, so the later conversion
            // sees a plain decimal number.
            if (length.empty() || !std::ranges::all_of(length, [](char ch) { return ch >= '0' && ch <= '9'; }))
                return json_error(400, "bad request: malformed Content-Length");
        }
        return std::nullopt;
    }

    // Makes one read of at most 64 KiB per event. Epoll reports what is left on the next round, so
    // one busy peer does not hold the thread.
    void on_readable(Connection& c) {
        char buffer[64 * 1024];
        const ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        // The first end of input during a pending request stops reading but keeps the connection
        // for its answer. In the other states the end of input closes it.
        if (n == 0 && c.state == State::Waiting && !c.peer_done) {
            c.peer_done = true;
            return set_interest(c, false, c.writing);
        }
        if (n <= 0) return close_connection(c.id);
        // Input is read and thrown away here: the point is to notice when the peer leaves.
        if (c.state == State::Draining || c.state == State::Streaming) return;
        c.in.append(buffer, static_cast<std::size_t>(n));
        if (c.state == State::Waiting) {
            if (c.in.size() > limits.max_head_bytes) set_interest(c, false, c.writing);
            return;
        }
        take_input(c);
    }

    // Applies one queued action on the server thread. The connection may have closed or changed
    // state since the post, so actions that no longer fit its state are ignored.
    void apply(ServerAction& a) {
        auto it = connections.find(a.connection);
        if (it == connections.end() || (a.kind == ServerAction::Kind::OpenStream && it->second->state != State::Waiting)) {
            // The peer left before its stream started: the stream is over before it began.
            if (a.kind == ServerAction::Kind::OpenStream) {
                if (a.closed) a.closed->store(true);
                if (a.on_close) a.on_close();
            }
            return;
        }
        Connection& c = *it->second;
        switch (a.kind) {
            case ServerAction::Kind::Respond:
                if (c.state != State::Waiting) return;
                // Nothing more can come from a peer that has half-closed.
                if (c.peer_done) c.keep_alive = false;
                append_response(c, a.response, c.keep_alive);
                if (!c.keep_alive) {
                    c.state = State::Draining;
                    c.close_when_flushed = true;
                    flush(c);
                    return;
                }
                flush(c);
                // The flush may have destroyed c, so the test uses the id held in the action.
                if (!connections.contains(a.connection)) return;
                start_head(c);
                // A pipelined request may already be complete in the buffer, and no further
                // readable event would announce it.
                return take_input(c);
            case ServerAction::Kind::OpenStream:
                c.state = State::Streaming;
                c.keep_alive = false;
                c.on_close = std::move(a.on_close);
                c.stream_closed = a.closed;
                c.heartbeat = std::move(a.heartbeat);
                c.in.clear();
                c.in.shrink_to_fit();
                a.response.status = 200;
                append_response(c, a.response, false, false);
                // A stream expects no input; reading stays on to detect that the peer has gone.
                set_interest(c, true, c.writing);
                return flush(c);
            case ServerAction::Kind::Frame:
                if (c.state != State::Streaming) return;
                c.out += a.frame;
                // Measured with the new frame included and before sending. A subscriber that reads
                // too slowly is cut off, so its unsent frames cannot pile up without limit.
                if (c.out.size() - c.out_sent > limits.max_stream_backlog) return close_connection(c.id);
                return flush(c);
            case ServerAction::Kind::CloseStream:
                if (c.state != State::Streaming) return;
                c.state = State::Draining;
                c.close_when_flushed = true;
                return flush(c);
            case ServerAction::Kind::Drop:
                if (c.state == State::Waiting) close_connection(c.id);
                return;
        }
    }

    // Collects ids first and acts afterwards, because closing a connection changes the map being
    // walked. The later steps look each id up again.
    void check_timers() {
        const auto now = Clock::now();
        std::vector<std::uint64_t> expired, timed_out, beat;
        for (const auto& [id, c] : connections) {
            if (c->state == State::Streaming) {
                // A heartbeat is due when nothing is waiting to be sent and the last write is long
                // enough ago; a stream with unsent bytes gets none added.
                if (c->out.empty() && now - c->last_write >= limits.heartbeat) beat.push_back(id);
            } else if (c->state != State::Waiting && now >= c->deadline) {
                // Idle connections and those already draining are closed without a word. A partly
                // received head or body gets a 408.
                const bool silent = c->state == State::Draining || (c->state == State::Head && !c->head_started);
                (silent ? expired : timed_out).push_back(id);
            }
        }
        for (auto id : expired) close_connection(id);
        for (auto id : timed_out)
            if (auto it = connections.find(id); it != connections.end())
                refuse(*it->second, json_error(408, "the request was not received in time"));
        for (auto id : beat)
            if (auto it = connections.find(id); it != connections.end()) {
                it->second->out += it->second->heartbeat;
                flush(*it->second);
            }
    }
};

// Sets up the listening socket, the epoll set and the wake descriptor, but serves nothing until
// start. A failure comes back as an error, and what was opened is closed by its owners.
Result<std::unique_ptr<LoopbackServer>> LoopbackServer::bind(int port, ServerLimits limits) {
    std::unique_ptr<LoopbackServer> server(new LoopbackServer());
    auto loop = std::make_unique<Loop>();
    loop->limits = limits;
    // Takes the error number as an argument, so errno is read before formatting can change it.
    auto fail_os = [port](int err) {
        return fail(AppError::shell(fmt::format("cannot listen on 127.0.0.1:{}: {}", port, os_error_text(err))));
    };
    loop->listen_fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!loop->listen_fd) return fail_os(errno);
    // Allows the port to be bound again while connections of an earlier run linger in TIME_WAIT.
    const int one = 1;
    ::setsockopt(loop->listen_fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(loop->listen_fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail_os(errno);
    if (::listen(loop->listen_fd.get(), 128) != 0) return fail_os(errno);
    // With port 0 the system picks a free port, so the real number is read back from the socket.
    socklen_t len = sizeof addr;
    ::getsockname(loop->listen_fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    server->port_ = ntohs(addr.sin_port);

    loop->epoll_fd.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!loop->epoll_fd) return fail_os(errno);
    server->core_ = std::make_shared<ServerCore>();
    server->core_->wake_fd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!server->core_->wake_fd) return fail_os(errno);
    loop->core = server->core_;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenId;
    ::epoll_ctl(loop->epoll_fd.get(), EPOLL_CTL_ADD, loop->listen_fd.get(), &ev);
    ev.data.u64 = kWakeId;
    ::epoll_ctl(loop->epoll_fd.get(), EPOLL_CTL_ADD, server->core_->wake_fd.get(), &ev);
    server->loop_ = std::move(loop);
    return server;
}

LoopbackServer::~LoopbackServer() {
    stop();
    // Replies and streams that outlive the server keep its core, but not its wake descriptor.
    if (core_) {
        // A post under way finishes its write before the descriptor is closed; later ones see
        // stopped and return.
        std::lock_guard lock(core_->mutex);
        core_->wake_fd.reset();
    }
}

// To be called once, after bind. Both callbacks are stored before the thread exists and are not
// changed later, so the thread reads them without a lock.
void LoopbackServer::start(HeadCheck check, Handler handler) {
    loop_->check = std::move(check);
    loop_->handler = std::move(handler);
    thread_ = std::thread([this] { loop(); });
}

// May be called again, as the destructor does. It must not be called from the handler or from
// on_close, because they run on the thread that is joined here.
void LoopbackServer::stop() {
    if (!core_) return;
    {
        std::lock_guard lock(core_->mutex);
        core_->stopped = true;
        const std::uint64_t one = 1;
        (void)!::write(core_->wake_fd.get(), &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    // Comes after the join, since the thread works on this object until it ends. Destroying it
    // closes the sockets and marks open streams closed.
    loop_.reset();
}

void LoopbackServer::loop() {
    Loop& l = *loop_;
    epoll_event events[64];
    auto last_timers = Clock::now();
    while (true) {
        // Waits at most 200 ms, so timers are checked even without traffic. An interrupted wait
        // returns -1, and the event loop below is skipped.
        const int n = ::epoll_wait(l.epoll_fd.get(), events, 64, 200);
        for (int i = 0; i < n; ++i) {
            const std::uint64_t id = events[i].data.u64;
            if (id == kListenId) {
                l.accept_all();
                continue;
            }
            if (id == kWakeId) {
                std::uint64_t count;
                (void)!::read(core_->wake_fd.get(), &count, sizeof count);
                continue;
            }
            // An earlier event in the same batch may have closed this connection, for instance to
            // make room for a new one. Looking it up by id finds that out, where a stored pointer
            // would dangle.
            auto it = l.connections.find(id);
            if (it == l.connections.end()) continue;
            Loop::Connection& c = *it->second;
            const std::uint32_t what = events[i].events;
            if (what & EPOLLOUT) {
                l.flush(c);
                if (!l.connections.contains(id)) continue;
            }
            if (what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) l.on_readable(c);
        }
        std::vector<ServerAction> actions;
        {
            std::lock_guard lock(core_->mutex);
            // Actions still queued at the stop are not applied.
            if (core_->stopped) return;
            // The queue is swapped out so that actions run without the lock. Applying one can call
            // the handler, whose reply posts again and would deadlock on a held mutex.
            actions.swap(core_->actions);
        }
        for (auto& action : actions) l.apply(action);
        // Limits the walk over the connections to about ten a second, however often events wake
        // the loop.
        if (const auto now = Clock::now(); now - last_timers >= std::chrono::milliseconds(100)) {
            last_timers = now;
            l.check_timers();
        }
    }
}

}  // namespace tarnel::platform
