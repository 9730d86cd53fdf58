#include "cloud/signin/loopback_listener.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <fmt/format.h>

#include "cloud/signin/auth_code.hpp"
#include "cloud/signin/consent.hpp"
#include "cloud/signin/reply_pages.hpp"
#include "util/log.hpp"

namespace tarnel::cloud::signin {

namespace {

using platform::UniqueFd;
using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "tarnel_app_lib::commands::cloud";
constexpr std::string_view kCallbackPath = "/oauth/callback";
constexpr std::size_t kRequestCap = 8 * 1024;
constexpr std::size_t kMaxConnections = 16;
constexpr auto kIdleStep = 100ms;
constexpr auto kConnectionLimit = 5s;
// A browser sends its request line as soon as it connects; a connection that has sent none by
// then only holds a place.
constexpr auto kRequestLineLimit = 2s;
// An error page is small: a peer that has not taken it by then is not reading it.
constexpr auto kAnswerLimit = 2s;
constexpr auto kLinger = 200ms;
constexpr std::size_t kDrainCap = 64 * 1024;

std::unexpected<AppError> port_failure(std::uint16_t port, int error) {
    return fail_runtime(fmt::format("Portul {} este deja ocupat sau inaccesibil: {}", port, os_error_text(error)));
}

// The socket, or the errno of the step that failed.
std::expected<UniqueFd, int> bound_socket(int family, const sockaddr* address, socklen_t length) {
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(errno);
    const int on = 1;
    // Lets a new sign-in bind while the last one's connections linger in TIME_WAIT; a socket
    // that still listens keeps the port all the same.
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET6) (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(fd.get(), address, length) != 0) return std::unexpected(errno);
    if (::listen(fd.get(), 16) != 0) return std::unexpected(errno);
    return fd;
}

struct Verdict {
    enum class Kind { Accept, Deny, Refuse };
    Kind kind = Kind::Refuse;
    int status = 400;
    std::string value;
};

Verdict refuse(int status) { return Verdict{Verdict::Kind::Refuse, status, {}}; }

// Only the request line counts: the method, the exact path and the three parameters.
Verdict judge(std::string_view request, std::string_view expected_state) {
    const auto line_end = request.find('\n');
    if (line_end == std::string_view::npos) return refuse(400);
    std::string_view line = request.substr(0, line_end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto first = line.find(' ');
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) return refuse(400);
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, second - first - 1);
    if (!line.substr(second + 1).starts_with("HTTP/")) return refuse(400);
    const auto question = target.find('?');
    if (target.substr(0, question) != kCallbackPath) return refuse(404);
    if (method != "GET") return refuse(400);
    auto params = parse_callback_query(question == std::string_view::npos ? std::string_view() : target.substr(question + 1));
    if (!params || !params->state || !same_secret(*params->state, expected_state)) return refuse(400);
    if (params->error) return Verdict{Verdict::Kind::Deny, 400, std::move(*params->error)};
    if (!params->code || params->code->empty()) return refuse(400);
    return Verdict{Verdict::Kind::Accept, 200, std::move(*params->code)};
}

std::string page_for(const Verdict& verdict) {
    switch (verdict.kind) {
        case Verdict::Kind::Accept: break;
        case Verdict::Kind::Deny:
            return oauth_error_page("Autentificare Google anulată",
                                    "Accesul la Google Drive nu a fost acordat, deci niciun cont nu a fost conectat. "
                                    "Poți închide această filă din browser.");
        case Verdict::Kind::Refuse: break;
    }
    if (verdict.status == 404)
        return oauth_error_page("Pagină inexistentă", "Această adresă nu face parte din conectarea la Google Drive.");
    return oauth_error_page("Cerere de autentificare nevalidă",
                            "Răspunsul nu aparține conectării pornite din Quorvel și a fost ignorat. "
                            "Niciun cont nu a fost conectat.");
}

// The browser's own answer, once the sign-in is settled: the loop has ended, so only this
// connection waits on it, and it is bounded all the same.
void send_reply(int fd, const std::string& reply) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval limit{5, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::size_t sent = 0;
    while (sent < reply.size()) {
        const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    // What the browser still sends is read and dropped: closing with unread bytes would answer
    // with a reset, and the browser would show that instead of the page. A peer that keeps
    // sending is given no more than the linger.
    const auto until = std::chrono::steady_clock::now() + kLinger;
    char sink[4096];
    for (std::size_t drained = 0; drained < kDrainCap;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
    }
}

struct Connection {
    enum class Phase { Reading, Answering, Lingering };
    UniqueFd fd;
    std::chrono::steady_clock::time_point accepted_at;
    std::string request;
    bool ended = false;   // the peer sent everything it will send
    Phase phase = Phase::Reading;
    std::string reply;
    std::size_t sent = 0;
    std::size_t drained = 0;
    std::chrono::steady_clock::time_point answer_until;

    [[nodiscard]] bool has_request_line() const { return request.find('\n') != std::string::npos; }
    [[nodiscard]] bool complete() const {
        return ended || request.size() >= kRequestCap || request.find("\r\n\r\n") != std::string::npos ||
               request.find("\n\n") != std::string::npos;
    }
};

}  // namespace

// One thread serves every connection without ever blocking on one of them: a peer that sends a
// byte at a time, or reads its error page a byte at a time, holds its own connection only, and
// only until its deadline on the program's clock.
struct ListenerLoop {
    LoopbackListener listener;
    std::string expected_state;
    platform::Clock& clock;
    platform::Sleeper& sleeper;
    std::vector<Connection> connections;

    // False on an accept error that ends the wait.
    bool accept_pending(bool& progressed) {
        // At most a full set of places a round: every connection taken is read at least once
        // before a newer one can push it out.
        std::size_t taken = 0;
        for (const auto& socket : listener.sockets_) {
            while (taken < kMaxConnections) {
                UniqueFd fd(::accept4(socket.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
                if (!fd) {
                    const int error = errno;
                    // A peer that left before we took it (a port scan) is no reason to stop.
                    if (error == EINTR || error == ECONNABORTED) continue;
                    if (error == EAGAIN || error == EWOULDBLOCK) break;
                    log::warn(kLogTarget, "Eroare la acceptarea conexiunii OAuth loopback: {}", os_error_text(error));
                    return false;
                }
                progressed = true;
                ++taken;
                if (connections.size() >= kMaxConnections) drop_oldest();
                connections.push_back(Connection{.fd = std::move(fd), .accepted_at = clock.now()});
            }
        }
        return true;
    }

    // No connection may keep the browser's callback out: when every place is taken, the oldest
    // (the first: they are kept in the order they came) gives its place up. The browser sends its
    // request as soon as it connects, so by then it has been read and answered.
    void drop_oldest() {
        if (!connections.empty()) connections.erase(connections.begin());
    }

    // Reads what has arrived; false when the connection is to be dropped without an answer.
    bool read_some(Connection& connection, bool& progressed) {
        char buffer[4096];
        while (!connection.complete()) {
            const std::size_t room = std::min(sizeof buffer, kRequestCap - connection.request.size());
            const ssize_t n = ::recv(connection.fd.get(), buffer, room, 0);
            if (n > 0) {
                connection.request.append(buffer, static_cast<std::size_t>(n));
                progressed = true;
            } else if (n == 0) {
                connection.ended = true;
                progressed = true;
            } else if (errno == EINTR) {
                continue;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            } else {
                return false;
            }
        }
        if (connection.ended && connection.request.empty()) return false;
        if (connection.complete()) return true;
        const auto waited = clock.now() - connection.accepted_at;
        return waited < (connection.has_request_line() ? kConnectionLimit : kRequestLineLimit);
    }

    // Sends what the peer takes of its error page now, then half-closes and drops what it still
    // sends; false once the connection is done with.
    bool answer_some(Connection& connection) {
        if (clock.now() >= connection.answer_until) return false;
        const int fd = connection.fd.get();
        while (connection.phase == Connection::Phase::Answering) {
            if (connection.sent == connection.reply.size()) {
                ::shutdown(fd, SHUT_WR);
                connection.phase = Connection::Phase::Lingering;
                connection.answer_until = std::min(connection.answer_until, clock.now() + kLinger);
                break;
            }
            const ssize_t n = ::send(fd, connection.reply.data() + connection.sent,
                                     connection.reply.size() - connection.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (n <= 0) return false;
            connection.sent += static_cast<std::size_t>(n);
        }
        char sink[4096];
        while (connection.drained < kDrainCap) {
            const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (n <= 0) return false;
            connection.drained += static_cast<std::size_t>(n);
        }
        return false;
    }

    CallbackOutcome run() {
        const auto start = clock.now();
        while (clock.now() - start < kCallbackWait) {
            bool progressed = false;
            if (!accept_pending(progressed)) return {};
            for (auto it = connections.begin(); it != connections.end();) {
                if (it->phase != Connection::Phase::Reading) {
                    it = answer_some(*it) ? it + 1 : connections.erase(it);
                    continue;
                }
                if (!read_some(*it, progressed)) {
                    it = connections.erase(it);
                    continue;
                }
                if (!it->complete()) {
                    ++it;
                    continue;
                }
                Verdict verdict = judge(it->request, expected_state);
                if (verdict.kind == Verdict::Kind::Accept)
                    return CallbackOutcome{CallbackOutcome::Kind::Code, std::move(verdict.value), std::move(it->fd)};
                if (verdict.kind == Verdict::Kind::Deny) {
                    send_reply(it->fd.get(), callback_reply(verdict.status, page_for(verdict)));
                    return CallbackOutcome{CallbackOutcome::Kind::Refused, std::move(verdict.value)};
                }
                it->request.clear();
                it->reply = callback_reply(verdict.status, page_for(verdict));
                it->phase = Connection::Phase::Answering;
                it->answer_until = clock.now() + kAnswerLimit;
                progressed = true;
                it = answer_some(*it) ? it + 1 : connections.erase(it);
            }
            if (!progressed) sleeper.sleep_for(kIdleStep);
        }
        return {};
    }
};

Result<LoopbackListener> LoopbackListener::open(std::uint16_t port) {
    LoopbackListener listener;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto first = bound_socket(AF_INET, reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
    if (!first) return port_failure(port, first.error());
    listener.sockets_.push_back(std::move(*first));

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_addr = in6addr_loopback;
    auto second = bound_socket(AF_INET6, reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
    if (second) {
        listener.sockets_.push_back(std::move(*second));
    } else if (second.error() != EAFNOSUPPORT && second.error() != EADDRNOTAVAIL) {
        // Whoever holds ::1 would receive the browser's callback whenever localhost resolves there.
        return port_failure(port, second.error());
    }

    for (const auto& socket : listener.sockets_) {
        const int flags = ::fcntl(socket.get(), F_GETFL);
        if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0)
            return fail_runtime("Eroare configurare socket non-blocking: " + os_error_text(errno));
    }
    return listener;
}

void answer_browser(CallbackOutcome& outcome, bool connected, const std::optional<std::string>& account_email) {
    if (!outcome.browser) return;
    const std::string page =
        connected ? oauth_success_page(account_email)
                  : oauth_error_page("Conectarea contului Google a eșuat",
                                     "Google a autorizat accesul, dar contul nu a putut fi conectat în Quorvel. "
                                     "Motivul este afișat în aplicație.");
    send_reply(outcome.browser.get(), callback_reply(connected ? 200 : 500, page));
    outcome.browser.reset();
}

CallbackOutcome await_oauth_callback_blocking(LoopbackListener listener, std::string expected_state,
                                              platform::Clock& clock, platform::Sleeper& sleeper) {
    ListenerLoop loop{std::move(listener), std::move(expected_state), clock, sleeper, {}};
    return loop.run();
}

}  // namespace tarnel::cloud::signin
