/*
 * Sends HTTP requests through libcurl, one blocking transfer per call, and holds the URL and form
 * helpers that go with them. A send checks the address and headers, sets up a fresh easy handle,
 * runs it and turns curl's result into a response or an HttpError. Meanwhile curl calls back into
 * functions here that work on state on send's stack; they can only tell curl to stop, so they
 * leave the reason in that state for send to read afterwards. Connections, DNS answers and TLS
 * sessions outlive a call in the client's share object.
 */
#include "util/http_client.hpp"

#include <array>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace tarnel::util {

namespace {

// Concurrent first callers wait here until the one initialisation is done.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Each libcurl object with its own clean-up, so that every way out of a call frees it.
template <auto cleanup>
struct CurlFree {
    template <typename T>
    void operator()(T* handle) const { cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, CurlFree<curl_easy_cleanup>>;
using HeaderList = std::unique_ptr<curl_slist, CurlFree<curl_slist_free_all>>;
using CurlText = std::unique_ptr<char, CurlFree<curl_free>>;

// Keeps the list when curl cannot grow it (out of memory): the header is missing, nothing leaks.
void append(HeaderList& list, const std::string& line) {
    if (curl_slist* grown = curl_slist_append(list.get(), line.c_str())) {
        (void)list.release();
        // Appending to a non-empty list returns the same head pointer, so without the release
        // above, reset would free the very list it is taking over.
        list.reset(grown);
    }
}

// A parsed address. The handle is null when curl cannot allocate it, so callers test it before
// use.
struct CurlUrl {
    std::unique_ptr<CURLU, CurlFree<curl_url_cleanup>> handle{curl_url()};

    // Copies the component out and frees curl's own string; nothing when the address lacks that
    // part.
    std::optional<std::string> part(CURLUPart which) const {
        char* value = nullptr;
        if (curl_url_get(handle.get(), which, &value, 0) != CURLUE_OK) return std::nullopt;
        const CurlText owned(value);
        if (!owned) return std::nullopt;
        return std::string(owned.get());
    }
};

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast matters: tolower is undefined for the negative values a plain char can hold.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool loopback_host(std::string host) {
    host = lower(host);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "localhost" || host == "::1") return true;
    if (!host.starts_with("127.")) return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.') ++dots;
        else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return dots == 3;
}

// CR or LF inside a header would start another header line, and a NUL would cut it short, since
// curl receives it as a C string.
bool has_line_break(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos || text.find('\0') != std::string_view::npos;
}

// Where the body goes: the request's sink once it has opened for this reply, else kept here
// (up to the request's limit).
struct BodyTarget {
    // Needed to ask for the status when the first piece of the body arrives.
    CURL* easy = nullptr;
    std::string* body = nullptr;
    const HttpHeaders* headers = nullptr;
    // Limits only a collected body; a streamed one is bounded by nothing but its sink.
    std::optional<std::size_t> max;
    const BodySink* sink = nullptr;
    // Chosen once, at the first piece of the body, and kept for the rest of the transfer.
    enum class State { Unopened, Streaming, Collecting } state = State::Unopened;
    // Kept apart from `error` so that send can report its own error kind; curl itself sees just a
    // failed write.
    bool too_large = false;
    std::optional<std::string> error;
};

// Write callback. Returning anything but the number of bytes offered makes curl end the transfer
// with an error.
size_t deliver_body(char* data, size_t size, size_t count, void* user) {
    auto& target = *static_cast<BodyTarget*>(user);
    const size_t n = size * count;
    if (target.state == BodyTarget::State::Unopened) {
        bool take = false;
        if (target.sink) {
            long status = 0;
            curl_easy_getinfo(target.easy, CURLINFO_RESPONSE_CODE, &status);
            // The headers are complete by now, as they precede the body. Without an `open`
            // function only a 2xx reply streams, so the body of a 404 is collected and does not
            // end up in the sink.
            take = target.sink->open ? target.sink->open(static_cast<std::uint16_t>(status), *target.headers)
                                     : status >= 200 && status <= 299;
        }
        target.state = take ? BodyTarget::State::Streaming : BodyTarget::State::Collecting;
    }
    if (target.state == BodyTarget::State::Collecting) {
        // Checked before appending, so the string never grows past the limit: with a limit of 10
        // and 8 bytes held, 2 more fit, while 3 more are refused whole.
        if (target.max && target.body->size() + n > *target.max) {
            target.too_large = true;
            return 0;   // aborts the transfer
        }
        target.body->append(data, n);
        return n;
    }
    if (auto taken = target.sink->write(std::string_view(data, n)); !taken) {
        target.error = std::move(taken.error());
        return 0;
    }
    return n;
}

// Header callback, called by curl once per line. "Content-Type: text/html" is stored as
// "content-type" and "text/html"; a line without a colon, such as the blank one at the end, is
// passed over. Repeated names each keep an entry, in order of arrival.
size_t collect_header(char* data, size_t size, size_t count, void* user) {
    auto& headers = *static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
    std::string_view line(data, size * count);
    // A new status line (after an interim 1xx reply) starts a new set of headers.
    if (line.starts_with("HTTP/")) headers.clear();
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
            value.remove_suffix(1);
        headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
    }
    return size * count;
}

// Feeds curl from a BodyStream, one pulled piece at a time, copying only into curl's own buffer.
struct StreamFeed {
    const BodyStream* stream = nullptr;
    // The part of the last pulled piece that curl has not taken yet. It is only a view, so the
    // memory behind it must stay valid until the next pull.
    std::string_view piece;
    bool ended = false;
    std::optional<std::string> error;
};

// Read callback. With a 10-byte piece and room for 4, three calls hand over 4, 4 and 2 bytes, and
// the fourth pulls the next piece.
size_t feed_body(char* buffer, size_t size, size_t count, void* user) {
    auto& feed = *static_cast<StreamFeed*>(user);
    while (feed.piece.empty() && !feed.ended) {
        auto next = (*feed.stream)();
        if (!next) {
            feed.error = std::move(next.error());
            return CURL_READFUNC_ABORT;
        }
        // An empty piece marks the end. The flag keeps the stream from being called again, and the
        // 0 returned from here on tells curl that the upload is complete.
        if (next->empty()) feed.ended = true;
        feed.piece = *next;
    }
    const size_t n = std::min(size * count, feed.piece.size());
    std::memcpy(buffer, feed.piece.data(), n);
    feed.piece.remove_prefix(n);
    return n;
}

// Progress callback; a nonzero result makes curl stop with CURLE_ABORTED_BY_CALLBACK. Curl also
// calls it while no data moves, so a stalled transfer can be stopped too.
int check_abort(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return (*static_cast<const std::function<bool()>*>(user))() ? 1 : 0;
}

constexpr const char* kAbortedText = "stopped by the caller";

// Larger than curl's 64 KiB default, so big uploads need fewer passes through the read callback.
constexpr long kUploadBuffer = 512 * 1024;
// The same for streamed replies: fewer, larger pieces for the sink to write and hash.
constexpr long kDownloadBuffer = 512 * 1024;

// For requests refused before anything is sent.
std::unexpected<HttpError> build_error(std::string text) {
    return std::unexpected(HttpError{HttpError::Kind::Build, "builder error: " + std::move(text)});
}

}  // namespace

// The caches that the short-lived easy handles have in common. Without them each send would need a
// new connection and TLS handshake.
struct HttpClient::Shared {
    CURLSH* share = nullptr;
    // One mutex per kind of shared data, indexed by curl's own constant; shared and exclusive
    // access both take it in full.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    Shared() {
        share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
            static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
        });
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
            static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
        });
        // Curl passes this pointer to both lock callbacks, so the object must not move, hence the
        // deleted copies.
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    ~Shared() { curl_share_cleanup(share); }
};

namespace {

// Sets every option even after one is refused, and returns whether all were accepted.
bool apply_options(CURL* easy, const HttpClientOptions& o) {
    bool ok = true;
    if (o.connect_timeout)
        ok &= curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout->count())) == CURLE_OK;
    if (o.idle_timeout)
        ok &= curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idle_timeout->count())) == CURLE_OK;
    if (o.tcp_keepalive) {
        ok &= curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L) == CURLE_OK;
        ok &= curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.tcp_keepalive->count())) == CURLE_OK;
        ok &= curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.tcp_keepalive->count())) == CURLE_OK;
    }
    if (o.read_timeout) {
        // Curl gives up when the rate stays under 1 byte a second for this long, so a slow
        // transfer that keeps moving is not cut off.
        ok &= curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK;
        ok &= curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.read_timeout->count())) == CURLE_OK;
    }
    if (o.ca_file) ok &= curl_easy_setopt(easy, CURLOPT_CAINFO, o.ca_file->c_str()) == CURLE_OK;
    return ok;
}

}  // namespace

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), shared_(std::make_unique<Shared>()) {}

// Defaulted here because Shared is a complete type only in this source.
HttpClient::~HttpClient() = default;

// Tries the options on a throwaway handle first. If curl refuses even one of them, the whole set
// gives way to the defaults, so creation itself reports no error.
std::shared_ptr<HttpClient> HttpClient::create(HttpClientOptions options) {
    global_init();
    const EasyHandle probe(curl_easy_init());
    const bool usable = probe && apply_options(probe.get(), options);
    if (!usable) options = {};
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(options)));
}

// Success means that a reply arrived in full, whatever its status: a 404 is a response, not an
// HttpError. Redirects are not followed, as curl leaves that off by default, so a 3xx comes back
// to the caller as it is.
std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const {
    CurlUrl parsed;
    // An address without a scheme already fails here, because no flag lets curl guess one.
    if (!parsed.handle || curl_url_set(parsed.handle.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK)
        return build_error("invalid address");
    const auto scheme = parsed.part(CURLUPART_SCHEME).value_or("");
    const auto host = parsed.part(CURLUPART_HOST).value_or("");
    if (scheme != "https" && scheme != "http") return build_error("unsupported scheme " + scheme);
    // Plain http is for this machine only. The message leaves out the query, which may hold values
    // that do not belong in an error text.
    if (scheme == "http" && !loopback_host(host))
        return build_error("https is required for " + url_without_query(request.url));
    std::string url = request.url;
    // "/a" becomes "/a?k=v", and "/a?x=1" becomes "/a?x=1&k=v".
    if (!request.query.empty())
        url += (url.find('?') == std::string::npos ? "?" : "&") + form_encode(request.query);

    HeaderList headers;
    for (const auto& [name, value] : request.headers) {
        if (name.empty() || has_line_break(name) || has_line_break(value) || name.find(':') != std::string::npos)
            return build_error("invalid header " + name);
        // Curl reads "Name:" with nothing after it as an order to drop that header; "Name;" is its
        // way to send one with an empty value.
        append(headers, value.empty() ? name + ";" : name + ": " + value);
    }
    // Replies come at once; waiting for "100 Continue" only adds a round trip.
    append(headers, "Expect:");

    // Declared after the list: a transfer handle goes before the headers it points to.
    EasyHandle handle(curl_easy_init());
    if (!handle) return std::unexpected(HttpError{HttpError::Kind::Transport, "cannot start a transfer"});
    CURL* easy = handle.get();
    char error_buffer[CURL_ERROR_SIZE] = {};
    HttpResponse response;
    curl_easy_setopt(easy, CURLOPT_SHARE, shared_->share);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    // Points at the same header list that collect_header fills, which is how the sink's `open`
    // gets to see the headers.
    BodyTarget target{easy, &response.body, &response.headers, request.max_body, request.body_sink};
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, deliver_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &target);
    if (request.body_sink) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kDownloadBuffer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &response.headers);
    // The result needs no check: create() has already seen curl accept these options, or replaced
    // them with the defaults.
    apply_options(easy, options_);
    // Caps the transfer as a whole, unlike the read timeout, which runs only while data stalls.
    if (request.timeout) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));

    StreamFeed feed{&request.body_stream};
    // A stream takes precedence over `body` and over the branches for HEAD and GET.
    if (request.body_stream) {
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        // Upload mode sends PUT by itself; for another method only the verb is replaced.
        if (request.method != "PUT") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        // Announces the length up front, so the stream has to deliver exactly this many bytes.
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body_stream_length));
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, feed_body);
        curl_easy_setopt(easy, CURLOPT_READDATA, &feed);
        curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (request.method == "GET" && request.body.empty()) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        // POST and PUT go through here even with an empty body, so that they announce a length of
        // 0. A DELETE without a body skips it and sends none.
        if (request.method == "POST" || !request.body.empty() || request.method == "PUT") {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            // Curl does not copy these bytes; they stay in the request, which outlives the
            // transfer. The explicit size lets the body contain NUL bytes.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
        }
    }

    if (request.abort_when) {
        // Curl calls the progress function only when this switch is off.
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, check_abort);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &request.abort_when);
    }

    const CURLcode code = curl_easy_perform(easy);
    long status = 0;
    // Read on failure as well, so that an error after the reply's head can carry its status; it
    // stays 0 when no reply came.
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // Freed here, while the error buffer, the body target and the feed it points to still stand.
    handle.reset();
    headers.reset();
    if (code != CURLE_OK) {
        const auto head_status = static_cast<std::uint16_t>(status);
        // Must come before the abort check: a read callback that gives up also yields
        // CURLE_ABORTED_BY_CALLBACK, and a failed stream would otherwise pass for a stop by the
        // caller.
        if (feed.error) return std::unexpected(HttpError{HttpError::Kind::Transport, std::move(*feed.error)});
        if (target.too_large)
            return std::unexpected(HttpError{HttpError::Kind::TooLarge,
                                             fmt::format("response body too large (over {} bytes)", *target.max),
                                             head_status});
        if (code == CURLE_ABORTED_BY_CALLBACK && request.abort_when)
            return std::unexpected(HttpError{HttpError::Kind::Aborted, kAbortedText, head_status});
        // Body tells the caller that the sink was already open and may hold part of the reply;
        // Transport means that it received nothing.
        const auto kind = target.state == BodyTarget::State::Streaming ? HttpError::Kind::Body : HttpError::Kind::Transport;
        if (target.error) return std::unexpected(HttpError{kind, std::move(*target.error), head_status});
        // The buffer stays empty when curl has no detail to add; the general text for the code
        // then serves.
        std::string text = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
        return std::unexpected(HttpError{kind, std::move(text), head_status});
    }
    response.status = static_cast<std::uint16_t>(status);
    return response;
}

// Names are stored in lower case, so the argument must be too. Of repeated headers the first one
// wins.
std::optional<std::string> HttpResponse::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers)
        if (name == lower_name) return value;
    return std::nullopt;
}

// Form encoding, where a space becomes "+": the value "a b&c" turns into "a+b%26c". Pairs keep
// their order and duplicates stay.
std::string form_encode(const QueryPairs& pairs) {
    auto encode = [](std::string_view text) {
        std::string out;
        // Reading as unsigned char keeps bytes above 7F in two hex digits, so "é" in UTF-8 gives
        // "%C3%A9".
        for (unsigned char c : text) {
            if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') out += static_cast<char>(c);
            else if (c == ' ') out += '+';
            else out += fmt::format("%{:02X}", c);
        }
        return out;
    };
    std::string out;
    for (const auto& [key, value] : pairs) {
        if (!out.empty()) out += '&';
        out += encode(key) + "=" + encode(value);
    }
    return out;
}

// Cuts at the first "?" or "#", so a fragment goes as well; an address with neither is returned
// whole.
std::string url_without_query(std::string_view url) {
    return std::string(url.substr(0, url.find_first_of("?#")));
}

// Scheme and host in lower case, so that origins can be compared as text. The port is not part of
// the result.
std::optional<UrlOrigin> url_origin(std::string_view url) {
    CurlUrl parsed;
    const std::string text(url);
    if (!parsed.handle || curl_url_set(parsed.handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto scheme = parsed.part(CURLUPART_SCHEME);
    auto host = parsed.part(CURLUPART_HOST);
    if (!scheme || !host) return std::nullopt;
    return UrlOrigin{lower(*scheme), lower(*host)};
}

// Looks at the host alone, whatever the scheme; an address that does not parse counts as not
// loopback.
bool is_loopback_url(std::string_view url) {
    CurlUrl parsed;
    const std::string text(url);
    if (!parsed.handle || curl_url_set(parsed.handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
    return loopback_host(parsed.part(CURLUPART_HOST).value_or(""));
}

// The views point to string literals, so they stay valid for the life of the program.
std::string_view status_reason(std::uint16_t status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        // Never empty, so a caller can put the result into a message without a check.
        default: return "<unknown status code>";
    }
}

}  // namespace tarnel::util
