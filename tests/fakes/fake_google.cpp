/*
 * Answers HTTP on a loopback port from state that a test sets up beforehand or changes while
 * requests run. The constructor installs the routes, binds the port and starts a listening thread.
 * A request meets the pre-routing handler first, where an outage or a scripted reply may end it;
 * otherwise its route handler records it and answers from the files, tokens and upload sessions.
 * Maps, lists and settings sit behind `mutex_`, with condition variables that hold requests until
 * a test or the destructor lets them go. An upload session also has its own mutex, taken before
 * `mutex_`, never while holding it.
 */
#include "fakes/fake_google.hpp"

#include <algorithm>
#include <regex>

#include <fmt/format.h>
#include <httplib.h>

#include "fileio/hasher.hpp"
#include "util/json.hpp"

namespace tarnel::testing {

namespace {

// Adds to `seen` rather than replacing it, so a query and a form body can be gathered in one
// record. "q=a+b&x" gives q="a b" and x="": a plus sign becomes a space, and a name without '='
// gets an empty value. Only the first '=' splits, so later ones stay in the value.
void parse_pairs(const std::string& text, FakeGoogle::Seen& seen) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto amp = text.find('&', start);
        if (amp == std::string::npos) amp = text.size();
        const std::string pair = text.substr(start, amp - start);
        const auto eq = pair.find('=');
        const std::string key = httplib::detail::decode_url(pair.substr(0, eq), true);
        const std::string value = eq == std::string::npos ? "" : httplib::detail::decode_url(pair.substr(eq + 1), true);
        seen.params.emplace(key, value);
        seen.param_order.push_back(key);
        // With no further '&', `amp` is the text's size, so this steps past the end and stops the
        // loop.
        start = amp + 1;
    }
}

// A missing parameter and an empty one both come back as "", so callers can't tell them apart.
std::string param(const FakeGoogle::Seen& seen, const std::string& key) {
    auto it = seen.params.find(key);
    return it == seen.params.end() ? "" : it->second;
}

void answer_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json; charset=UTF-8");
}

// Builds the nested error shape of Google's APIs, such as {"error": {"code": 404, "message":
// "...", "errors": [{"reason": "notFound"}]}}. `errors` is a list even for one reason.
Json google_error(int code, const std::string& message, const std::string& reason) {
    return Json{{"error", {{"code", code}, {"message", message}, {"errors", Json::array({{{"reason", reason}}})}}}};
}

// "id,md5Checksum,size" -> {"id", "md5Checksum", "size"}
std::vector<std::string> plain_fields(const std::string& fields) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The loop may run once with `start` at the very end; the check below then adds nothing. Empty
    // pieces are dropped the same way: "id,,size" gives two names, and "" gives an empty list,
    // which file_json takes as a wish for all fields.
    while (start <= fields.size()) {
        auto comma = fields.find(',', start);
        if (comma == std::string::npos) comma = fields.size();
        if (comma > start) out.push_back(fields.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

// "nextPageToken,files(id,name)" -> {"id", "name"}
std::vector<std::string> listed_fields(const std::string& fields, const std::string& list) {
    const auto open = fields.find(list + "(");
    // Without a "files(...)" part the result is empty, so file_json sends whole entries.
    if (open == std::string::npos) return {};
    const auto close = fields.find(')', open);
    // For "nextPageToken,files(id,name)" `open` is 14 and `close` 27: the text starts at 14 + 5 +
    // 1 = 20 and runs for 27 - 14 - 5 - 1 = 7 characters, "id,name".
    return plain_fields(fields.substr(open + list.size() + 1, close - open - list.size() - 1));
}

// Builds the whole entry first and then picks from it, so a name that is unknown, or known but
// without a value in this file, is left out rather than sent as null.
Json file_json(const FakeGoogle::File& f, const std::vector<std::string>& fields) {
    Json all = Json::object();
    all["id"] = f.id;
    all["name"] = f.name;
    all["mimeType"] = f.mime_type;
    // The size is a string in the JSON too, as Drive writes 64-bit numbers.
    if (f.size) all["size"] = *f.size;
    all["modifiedTime"] = f.modified_time;
    if (f.md5) all["md5Checksum"] = *f.md5;
    if (f.thumbnail_link) all["thumbnailLink"] = *f.thumbnail_link;
    if (fields.empty()) return all;
    Json out = Json::object();
    for (const auto& field : fields)
        if (all.contains(field)) out[field] = all[field];
    return out;
}

// "bytes A-B/T" -> {A, B, T}; "bytes */T" -> {nullopt, nullopt, T}.
struct ContentRange {
    // Both ends count as part of the range: "bytes 0-99/500" is 100 bytes. The parser sets both or
    // neither, and the upload handler reads a missing `first` as a status query.
    std::optional<std::uint64_t> first, last;
    std::uint64_t total = 0;
};
std::optional<ContentRange> parse_content_range(const std::string& text) {
    static const std::regex chunk_rx(R"(bytes (\d+)-(\d+)/(\d+))");
    static const std::regex query_rx(R"(bytes \*/(\d+))");
    std::smatch m;
    if (std::regex_match(text, m, chunk_rx))
        return ContentRange{std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3])};
    if (std::regex_match(text, m, query_rx)) return ContentRange{std::nullopt, std::nullopt, std::stoull(m[1])};
    return std::nullopt;
}

// Counts a request in flight for as long as it lives, and the most ever in flight at once.
struct InFlight {
    // The parameter hides the member of the same name, but both refer to the same atomic, so the
    // increment here and the decrement in the destructor meet the same counter.
    InFlight(std::atomic<std::size_t>& count, std::atomic<std::size_t>& most) : count(count) {
        const std::size_t now = ++count;
        std::size_t seen = most.load();
        // Raises the peak without a lock. A failed exchange reloads `seen`, and the loop stops
        // once another thread has stored a peak at least as high: with 3 and 4 arriving together,
        // 4 remains whichever is first.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {}
    }
    // A copy would decrement the counter a second time for one increment.
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight() { --count; }
    std::atomic<std::size_t>& count;
};

// Headers that promise a body that never comes: the connection closes.
void drop_connection(httplib::Response& res) {
    // The provider gives up at once, so the client sees a status and a length of 1024 but no body.
    // This needs a reply that carries a body, hence the other path for HEAD.
    res.status = 200;
    res.set_content_provider(1024, "application/json", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
}

}  // namespace

// One resumable session. Bytes only ever grow at its end, so their MD5 runs as they come.
struct FakeGoogle::Session {
    // A PUT holds this while it checks, reads and answers, so chunks of one session are handled
    // one after another.
    std::mutex mutex;
    // Holds what the opening request gave; id, size and MD5 are filled in on a copy when the
    // upload ends.
    File file;
    // The `fields` of the opening request, which shape the reply that ends the upload.
    std::vector<std::string> fields;
    std::uint64_t total = 0;
    // The count of bytes taken so far, and so also the offset at which new bytes start. `md5` has
    // been fed exactly this many.
    std::uint64_t held = 0;
    // Finalizing moves from this hasher, so it can happen once; `done` guards against a second
    // time.
    fileio::FileHasher md5{fileio::HashAlgorithm::Md5};
    std::optional<std::string> done;   // the file's id once every byte is in
};

FakeGoogle::FakeGoogle() : server_(std::make_unique<httplib::Server>()) {
    // A held or stalled request keeps its worker thread, so the pool size bounds how many can wait
    // at once while others are still served. The server takes ownership of the pool.
    server_->new_task_queue = [] { return new httplib::ThreadPool(48); };
    install_routes();
    install_folder_routes();
    install_speedtest_routes();
    install_consent_routes();
    // Bound before the thread starts, so `port_` is settled before anything can read it.
    port_ = server_->bind_to_any_port("127.0.0.1");
    // The constructor returns only once the server runs, so a test can connect right away and the
    // destructor's stop() meets a running server.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeGoogle::~FakeGoogle() {
    {
        // The flag is set under the lock that the waiting handlers use for their conditions, so
        // none can check it, miss the change and then sleep through the notification. Stalled
        // requests and held deletions have no time limit and would otherwise block the join for
        // good.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    outage_changed_.notify_all();
    deletions_changed_.notify_all();
    // Token requests wait for a hold of zero, not for `stopping_`. This takes `mutex_` itself, so
    // it must come after the block above has released it.
    hold_tokens(std::chrono::milliseconds(0));
    server_->stop();
    // Handlers use this object's members, so the server thread must end before any of them is
    // destroyed.
    if (thread_.joinable()) thread_.join();
}

std::string FakeGoogle::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }
std::string FakeGoogle::token_url() const { return base_url() + "/token"; }

void FakeGoogle::add_refresh_token(const std::string& refresh_token, Grant grant) {
    std::lock_guard lock(mutex_);
    // Adding a token again replaces its grant. Unlike a code, it stays valid after use.
    refresh_tokens_[refresh_token] = std::move(grant);
}

void FakeGoogle::add_authorization_code(const std::string& code, Grant grant) {
    std::lock_guard lock(mutex_);
    codes_[code] = std::move(grant);
}

void FakeGoogle::accept_access_token(const std::string& token) {
    std::lock_guard lock(mutex_);
    access_tokens_.insert(token);
}

void FakeGoogle::reject_access_token(const std::string& token) {
    std::lock_guard lock(mutex_);
    // Other tokens stay valid, so a client can recover by fetching a new one.
    access_tokens_.erase(token);
}

void FakeGoogle::set_token_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    token_delay_ = delay;
}

void FakeGoogle::hold_tokens(std::chrono::milliseconds at_most) {
    std::lock_guard lock(mutex_);
    // Only zero frees requests already waiting. Another value leaves them on the limit they
    // started with and applies to those that come later.
    token_hold_ = at_most;
    tokens_changed_.notify_all();
}

void FakeGoogle::add_file(File file) {
    std::lock_guard lock(mutex_);
    files_.push_back(std::move(file));
}

void FakeGoogle::add_shared_drive(const std::string& id, const std::string& name) {
    std::lock_guard lock(mutex_);
    drives_.emplace_back(id, name);
}

void FakeGoogle::set_page_cap(std::size_t cap) {
    std::lock_guard lock(mutex_);
    page_cap_ = cap;
}

void FakeGoogle::set_listing_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    listing_delay_ = delay;
}

void FakeGoogle::hold_listings_until(std::size_t in_flight, std::chrono::milliseconds at_most) {
    std::lock_guard lock(mutex_);
    // A count of 0 turns the hold off and also satisfies any listing already waiting. Those still
    // waiting keep the time limit they began with.
    hold_count_ = in_flight;
    hold_limit_ = at_most;
    listings_changed_.notify_all();
}

void FakeGoogle::script(const std::string& path, std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    // Replies are appended, so several calls build one queue, and replies not yet used stay in it.
    for (auto& reply : replies) scripts_[path].push_back(std::move(reply));
}

void FakeGoogle::hold_deletions(bool held) {
    {
        std::lock_guard lock(mutex_);
        deletions_held_ = held;
    }
    deletions_changed_.notify_all();
}

void FakeGoogle::set_head_status(int status) {
    std::lock_guard lock(mutex_);
    head_status_ = status;
}

// Returns a copy, so a test can walk it while the server goes on recording.
std::vector<FakeGoogle::Seen> FakeGoogle::requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

std::vector<FakeGoogle::Seen> FakeGoogle::requests_to(const std::string& path) const {
    std::vector<Seen> out;
    // requests() takes `mutex_`, so this must not be called with it held. The path compared has no
    // query string.
    for (auto& seen : requests())
        if (seen.path == path) out.push_back(seen);
    return out;
}

// Parses before locking, so slow requests don't hold up others. The caller must not hold `mutex_`.
void FakeGoogle::record(const httplib::Request& req) {
    Seen seen;
    seen.method = req.method;
    seen.path = req.path;
    seen.authorization = req.get_header_value("Authorization");
    seen.body = req.body;
    // `path` has lost the query by now; `target` still has it as sent.
    const auto q = req.target.find('?');
    if (q != std::string::npos) parse_pairs(req.target.substr(q + 1), seen);
    // Only the start is compared, because a charset may follow the type. Form fields join the
    // query's in the same map.
    if (req.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded"))
        parse_pairs(req.body, seen);
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(seen));
}

// Takes the first queued reply that fits the method and leaves the rest in order. With a
// DELETE-only reply queued before one for any method, a GET takes the second and the first keeps
// waiting. `reply` is written only when the result is true.
bool FakeGoogle::take_scripted(const std::string& path, const std::string& method, Reply& reply) {
    std::lock_guard lock(mutex_);
    auto it = scripts_.find(path);
    if (it == scripts_.end()) return false;
    auto& queue = it->second;
    const auto next = std::find_if(queue.begin(), queue.end(),
                                   [&](const Reply& r) { return r.method.empty() || r.method == method; });
    if (next == queue.end()) return false;
    reply = std::move(*next);
    queue.erase(next);
    return true;
}

void FakeGoogle::set_outage(Outage outage) {
    {
        std::lock_guard lock(mutex_);
        outage_ = outage;
    }
    outage_changed_.notify_all();
}

std::vector<std::string> FakeGoogle::outage_requests() const {
    std::lock_guard lock(mutex_);
    return outage_requests_;
}

bool FakeGoogle::meet_outage(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    if (outage_ == Outage::None) return false;
    // Noted here because neither the routes nor record() will see this request.
    outage_requests_.push_back(req.method + " " + req.path);
    // A stalled request is dropped afterwards even if the outage has ended by then; it never goes
    // on to its route.
    if (outage_ == Outage::Stalled) {
        const InFlight in_flight(stalled_, max_stalled_);
        // Waiting releases `mutex_`, so other requests can arrive and the test can end the outage.
        // `stopping_` lets the destructor end the wait too.
        outage_changed_.wait(lock, [&] { return outage_ != Outage::Stalled || stopping_; });
    }
    if (req.method == "HEAD") res.status = 99;   // no body to cut short: a broken status line fails it
    else drop_connection(res);
    return true;
}

void FakeGoogle::answer_after_creating(std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    for (auto& reply : replies) after_creating_.push_back(std::move(reply));
}

void FakeGoogle::install_routes() {
    // Scripted replies are given before routing (the body is not read then); every other request
    // is recorded by its handler, once its body is in.
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        // Checked first, so an outage doesn't use up scripted replies.
        if (meet_outage(req, res)) return httplib::Server::HandlerResponse::Handled;
        Reply reply;
        if (!take_scripted(req.path, req.method, reply)) return httplib::Server::HandlerResponse::Unhandled;
        // Recorded here because Handled keeps the request from reaching its route handler.
        record(req);
        if (reply.drop && req.method == "HEAD") {
            res.status = 99;   // a HEAD has no body to cut short; a broken status line fails it as well
        } else if (reply.drop) {
            res.status = 200;
            res.set_content_provider(
                1024, "application/json", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
        } else {
            res.status = reply.status;
            res.set_content(reply.body, "application/json; charset=UTF-8");
        }
        return httplib::Server::HandlerResponse::Handled;
    });

    server_->Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        Seen form;
        // Parsed from the body alone: a grant given in the query string doesn't count.
        parse_pairs(req.body, form);
        std::chrono::milliseconds delay;
        {
            std::lock_guard lock(mutex_);
            // Copied under the lock and slept on without it, so other requests go on meanwhile.
            delay = token_delay_;
        }
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        std::unique_lock lock(mutex_);
        {
            const InFlight in_flight(tokens_, max_tokens_);
            // The wait gives up `mutex_` and takes it back, and the lock then stays held to the
            // end of the handler. Grants are looked up only after the hold, so changes made during
            // it count.
            tokens_changed_.wait_for(lock, token_hold_, [&] { return token_hold_.count() == 0; });
        }
        std::optional<Grant> grant;
        const std::string type = param(form, "grant_type");
        if (type == "refresh_token") {
            auto it = refresh_tokens_.find(param(form, "refresh_token"));
            if (it != refresh_tokens_.end()) grant = it->second;
        } else if (type == "authorization_code") {
            auto it = codes_.find(param(form, "code"));
            if (it != codes_.end()) {
                grant = it->second;
                // The code is used up before the consent check below, so an exchange that fails
                // the check can't be tried again with the same code.
                codes_.erase(it);
            }
            if (grant && !exchange_matches_consent(*grant, form)) grant.reset();
        }
        if (!grant) {
            // An unknown refresh token, a used code, a failed consent check and an unknown
            // `grant_type` all get this one answer.
            answer_json(res, 400, Json{{"error", "invalid_grant"}, {"error_description", "Bad Request"}});
            return;
        }
        // The counter makes each token new, even for the same grant: the first ends in 1, the next
        // in 2.
        const std::string token = fmt::format("ya29.fake-{}", ++issued_);
        access_tokens_.insert(token);
        Json reply = Json::object();
        reply["access_token"] = token;
        // The lifetime is only reported. authorize() looks at the set of tokens and not at the
        // time, so a token works until it is taken out of that set.
        if (grant->expires_in) reply["expires_in"] = *grant->expires_in;
        if (grant->refresh_token) reply["refresh_token"] = *grant->refresh_token;
        reply["scope"] = "https://www.googleapis.com/auth/drive";
        reply["token_type"] = "Bearer";
        answer_json(res, 200, reply);
    });

    server_->Get("/drive/v3/files", [this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        // Counted from before the hold until the handler returns, so the delay and the listing
        // itself are part of the overlap.
        const InFlight in_flight(listings_, max_listings_);
        std::chrono::milliseconds delay;
        {
            std::unique_lock lock(mutex_);
            delay = listing_delay_;
            // This arrival may complete the count others are waiting for, and changing the atomic
            // alone wakes nobody. With a hold of 3, the third listing goes straight through and
            // wakes the first two.
            listings_changed_.notify_all();
            if (hold_count_ > 0)
                listings_changed_.wait_for(lock, hold_limit_, [&] { return listings_.load() >= hold_count_; });
        }
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        // Checked after the waits, so a token rejected while the listing was held is refused.
        if (!authorize(req, res)) return;

        Seen query;
        const auto mark = req.target.find('?');
        if (mark != std::string::npos) parse_pairs(req.target.substr(mark + 1), query);
        // The query is searched for four known conditions rather than parsed. Those found must all
        // hold for a file; anything else in it is ignored.
        const std::string q = param(query, "q");
        std::smatch match;
        std::optional<std::string> parent;
        static const std::regex parent_rx("'([^']*)' in parents");
        if (std::regex_search(q, match, parent_rx)) parent = match[1];
        const bool shared = q.find("sharedWithMe = true") != std::string::npos;
        std::optional<std::string> mime;
        static const std::regex mime_rx("mimeType = '([^']*)'");
        if (std::regex_search(q, match, mime_rx)) mime = match[1];
        const bool hide_trashed = q.find("trashed = false") != std::string::npos;

        std::lock_guard lock(mutex_);
        std::vector<File> hits;
        for (const auto& f : files_) {
            if (parent && std::find(f.parents.begin(), f.parents.end(), *parent) == f.parents.end()) continue;
            if (shared && !f.shared_with_me) continue;
            if (mime && f.mime_type != *mime) continue;
            if (hide_trashed && f.trashed) continue;
            // Copies, so sorting leaves the stored order alone; that order is also the answer's
            // when `orderBy` is missing or unknown.
            hits.push_back(f);
        }
        const std::string order = param(query, "orderBy");
        auto is_folder = [](const File& f) { return f.mime_type == "application/vnd.google-apps.folder"; };
        if (order == "folder,name")
            std::stable_sort(hits.begin(), hits.end(), [&](const File& a, const File& b) {
                // When only one of the two is a folder, it goes first whatever its name: folder
                // "b" comes before file "a". Equal names keep their stored order, so separate page
                // requests agree on the sequence.
                if (is_folder(a) != is_folder(b)) return is_folder(a);
                return a.name < b.name;
            });
        else if (order == "name")
            std::stable_sort(hits.begin(), hits.end(), [](const File& a, const File& b) { return a.name < b.name; });

        std::size_t size = 100;
        if (auto s = param(query, "pageSize"); !s.empty()) size = std::stoul(s);
        // The cap wins over the client's wish: asking for 500 with a cap of 50 gives pages of 50,
        // so clients must follow the page tokens.
        size = std::min(size, page_cap_);
        std::size_t offset = 0;
        // A token is just an offset into a list built anew for each request, so files added or
        // deleted between two pages shift what the next one holds. Other tokens start from the
        // beginning.
        if (auto token = param(query, "pageToken"); token.starts_with("page-")) offset = std::stoul(token.substr(5));
        const auto fields = listed_fields(param(query, "fields"), "files");
        Json page = Json::object();
        Json list = Json::array();
        for (std::size_t i = offset; i < hits.size() && i < offset + size; ++i) list.push_back(file_json(hits[i], fields));
        // With 250 hits and pages of 100, the replies carry "page-100", then "page-200", then no
        // token, which tells the client to stop. The token is sent whether or not `fields` names
        // it.
        if (offset + size < hits.size()) page["nextPageToken"] = fmt::format("page-{}", offset + size);
        page["files"] = std::move(list);
        answer_json(res, 200, page);
    });

    server_->Get("/drive/v3/drives", [this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        if (!authorize(req, res)) return;
        Seen query;
        const auto mark = req.target.find('?');
        if (mark != std::string::npos) parse_pairs(req.target.substr(mark + 1), query);
        std::lock_guard lock(mutex_);
        // Pages work as for files, but with a smaller default, so a client that doesn't page
        // misses drives sooner.
        std::size_t size = 10;
        if (auto s = param(query, "pageSize"); !s.empty()) size = std::stoul(s);
        size = std::min(size, page_cap_);
        std::size_t offset = 0;
        if (auto token = param(query, "pageToken"); token.starts_with("page-")) offset = std::stoul(token.substr(5));
        Json page = Json::object();
        Json list = Json::array();
        for (std::size_t i = offset; i < drives_.size() && i < offset + size; ++i)
            list.push_back(Json{{"id", drives_[i].first}, {"name", drives_[i].second}});
        if (offset + size < drives_.size()) page["nextPageToken"] = fmt::format("page-{}", offset + size);
        page["drives"] = std::move(list);
        answer_json(res, 200, page);
    });

    install_upload_routes();

    // The server library also sends HEAD requests to GET handlers, so this is the connectivity
    // check's answer. It needs no token.
    server_->Get("/", [this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        std::lock_guard lock(mutex_);
        res.status = head_status_;
    });
}

}  // namespace tarnel::testing

namespace tarnel::testing {

void FakeGoogle::script_chunks(std::vector<ChunkFault> faults) {
    std::lock_guard lock(mutex_);
    for (auto& fault : faults) chunk_faults_.push_back(std::move(fault));
}

void FakeGoogle::script_status_queries(std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    for (auto& reply : replies) status_replies_.push_back(std::move(reply));
}

void FakeGoogle::set_finish_without_md5(bool without, int polls_without) {
    std::lock_guard lock(mutex_);
    // Two separate switches: `without` concerns the reply that ends an upload, `polls_without` the
    // later metadata reads, counted for each file id.
    finish_without_md5_ = without;
    md5_polls_without_ = polls_without;
}

void FakeGoogle::hold_chunks_until(std::size_t in_flight, std::chrono::milliseconds at_most) {
    std::lock_guard lock(mutex_);
    chunk_hold_ = in_flight;
    chunk_hold_limit_ = at_most;
    chunks_changed_.notify_all();
}

void FakeGoogle::on_chunk_bytes(std::uint64_t at, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    // Counted in body bytes read by one PUT, not in bytes the session holds. It must be above 0 to
    // fire, and a later call replaces both position and action.
    chunk_trigger_at_ = at;
    chunk_trigger_ = std::move(action);
}

std::vector<FakeGoogle::File> FakeGoogle::files() const {
    std::lock_guard lock(mutex_);
    return files_;
}

std::size_t FakeGoogle::sessions_opened() const {
    std::lock_guard lock(mutex_);
    // Counts openings, so cancelled and ended sessions stay included; refused ones never enter.
    return sessions_opened_;
}

// Takes `mutex_`, so handlers must call it before locking. On false the 401 is already in `res`
// and the caller just returns.
bool FakeGoogle::authorize(const httplib::Request& req, httplib::Response& res) {
    const std::string header = req.get_header_value("Authorization");
    std::lock_guard lock(mutex_);
    if (header.starts_with("Bearer ") && access_tokens_.contains(header.substr(7))) return true;
    // Drive refuses a ranged request's token as any other; the server library must not turn the
    // refusal into its own 416.
    const_cast<httplib::Request&>(req).ranges.clear();
    answer_json(res, 401, google_error(401, "Request had invalid authentication credentials.", "authError"));
    return false;
}

// The iterator holds only while the caller keeps `mutex_`, since adding or erasing a file can
// invalidate it.
std::vector<FakeGoogle::File>::iterator FakeGoogle::find_file(const std::string& id, httplib::Response& res) {
    const auto it = std::find_if(files_.begin(), files_.end(), [&](const File& f) { return f.id == id; });
    if (it == files_.end()) answer_json(res, 404, google_error(404, "File not found: " + id, "notFound"));
    return it;
}

void FakeGoogle::install_upload_routes() {
    auto file_reply = [this](const File& file, const std::vector<std::string>& fields, bool with_md5) {
        Json all = file_json(file, fields);
        // Removed even when `fields` asks for it, which imitates a file whose checksum is not
        // ready.
        if (!with_md5) all.erase("md5Checksum");
        return all;
    };

    server_->Post(upload_path(), [this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        if (!authorize(req, res)) return;
        // Parsing without exceptions turns a malformed body into a value that is not an object, so
        // it gets the 400 below.
        const Json metadata = Json::parse(req.body, nullptr, false);
        if (req.get_param_value("uploadType") != "resumable" || !metadata.is_object() ||
            !req.has_header("X-Upload-Content-Length")) {
            answer_json(res, 400, google_error(400, "Bad Request", "badRequest"));
            return;
        }
        // Shared, so a PUT under way keeps its session alive when a DELETE or a scripted 404 takes
        // it out of the map.
        auto session = std::make_shared<Session>();
        session->file.name = metadata.value("name", "");
        session->file.mime_type = metadata.value("mimeType", "application/octet-stream");
        // Comes before the session is numbered and stored, so a refused upload leaves no trace in
        // `sessions_opened_`.
        if (refuse_named_upload(session->file.name, res)) return;
        if (metadata.contains("parents"))
            for (const auto& parent : metadata["parents"]) session->file.parents.push_back(parent.get<std::string>());
        // As on Drive, a file created without a folder lands in the root of My Drive.
        if (session->file.parents.empty()) session->file.parents.push_back("root");
        // Fixed for the session's life: each chunk must state this same total.
        session->total = std::stoull(req.get_header_value("X-Upload-Content-Length"));
        session->fields = plain_fields(req.get_param_value("fields"));
        std::string id;
        {
            std::lock_guard lock(mutex_);
            id = fmt::format("sess-{}", ++sessions_opened_);
            // Stored only once it is complete, since a PUT may look it up as soon as the lock is
            // released.
            sessions_[id] = session;
        }
        res.status = 200;
        // The PUT handler finds the session by `upload_id`, so the client must send its chunks to
        // this address as given.
        res.set_header("Location", base_url() + upload_path() + "?uploadType=resumable&upload_id=" + id);
    });

    server_->Delete(upload_path(), [this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        std::lock_guard lock(mutex_);
        // Erasing an unknown id does nothing and gets the same answer. Later PUTs to the session
        // get 404.
        sessions_.erase(req.get_param_value("upload_id"));
        res.status = 499;
    });

    // Takes the body through a reader, so a fault can strike in the middle of it. The steps run in
    // order: find and lock the session, check the range, answer a status query, take a fault,
    // check the offset, wait if held, read, then finish or confirm.
    server_->Put(upload_path(), [this, file_reply](const httplib::Request& req, httplib::Response& res,
                                                   const httplib::ContentReader& content) {
        // Built by hand instead of through record(), because the number of body bytes is known
        // only after reading. Each path calls remember() once.
        Seen seen;
        seen.method = req.method;
        seen.path = req.path;
        seen.authorization = req.get_header_value("Authorization");
        seen.content_range = req.get_header_value("Content-Range");
        const std::string id = req.get_param_value("upload_id");
        auto remember = [&] {
            std::lock_guard lock(mutex_);
            seen_.push_back(seen);
        };
        // A reply that does not take the body still reads it, as Drive does: bytes left unread
        // would be taken for the next request on the connection.
        auto skip_body = [&] {
            content([](const char*, std::size_t) { return true; });
        };

        std::shared_ptr<Session> session;
        {
            std::lock_guard lock(mutex_);
            if (auto it = sessions_.find(id); it != sessions_.end()) session = it->second;
        }
        if (!session) {
            remember();
            answer_json(res, 404, google_error(404, "Not Found", "notFound"));
            return skip_body();
        }
        auto finished = [&](Session& s) {
            std::lock_guard lock(mutex_);
            // Looks the file up afresh, so one deleted since the upload ended gives a 404.
            const auto it = find_file(*s.done, res);
            if (it == files_.end()) return;
            answer_json(res, 200, file_reply(*it, s.fields, !finish_without_md5_));
        };
        auto held_reply = [&](const Session& s) {
            res.status = 308;
            // The last position is inclusive: 1000 bytes held give "bytes=0-999". With nothing
            // held there is no such position, so the header is left out.
            if (s.held > 0) res.set_header("Range", fmt::format("bytes=0-{}", s.held - 1));
        };
        auto finish_if_whole = [&](Session& s, bool early) {
            // `done` keeps a repeated last chunk from making a second file. `early` ends the
            // session before all its bytes are in.
            if ((s.held != s.total && !early) || s.done) return;
            File file = s.file;
            // Taken from the bytes held, not the announced total: a session of 1000 ended early at
            // 400 becomes a file of size "400".
            file.size = std::to_string(s.held);
            file.md5 = std::move(s.md5).finalize_hex();
            // Numbered and stored under one lock: two uploads that end together get two ids.
            std::lock_guard lock(mutex_);
            // Uses the larger of the last number and the file count, plus one. With 3 files added
            // by the test the first upload is upl-4; if one file is then deleted, the next is
            // still upl-5.
            file.id = fmt::format("upl-{}", files_made_ = std::max(files_made_ + 1, files_.size() + 1));
            s.done = file.id;
            files_.push_back(std::move(file));
        };

        // Held until the reply is made, so a status query sent during a chunk waits for it and
        // reports the bytes it stored.
        std::lock_guard session_lock(session->mutex);
        const std::string range_text = seen.content_range;
        // Without the header a range starting at 0 is assumed, which the next check accepts only
        // for an empty file, as "bytes A-B/T" can't describe zero bytes.
        const auto range = range_text.empty() ? std::optional<ContentRange>(ContentRange{0, std::nullopt, 0})
                                              : parse_content_range(range_text);
        const bool empty_file = range_text.empty() && session->total == 0;
        // `!range` must come first, since the last part reads through it. A total that differs
        // from the one given at opening is refused, such as "bytes 0-99/500" for a session of 600.
        if (!range || (range_text.empty() && !empty_file) || (!empty_file && range->total != session->total)) {
            remember();
            answer_json(res, 400, google_error(400, "Invalid Content-Range", "badContent"));
            return skip_body();
        }

        if (!range->first && !empty_file) {
            remember();
            Reply scripted;
            bool has_script = false;
            {
                std::lock_guard lock(mutex_);
                // A scripted reply hides the session's state but doesn't change it, so the next
                // query without a script tells the true position.
                if (!status_replies_.empty()) {
                    scripted = std::move(status_replies_.front());
                    status_replies_.pop_front();
                    has_script = true;
                }
            }
            if (has_script && scripted.drop) return drop_connection(res);
            if (has_script) {
                res.status = scripted.status;
                res.set_content(scripted.body, "application/json; charset=UTF-8");
                return;
            }
            if (session->done) return finished(*session);
            return held_reply(*session);
        }

        std::optional<ChunkFault> fault;
        {
            std::lock_guard lock(mutex_);
            // Taken only after the range is accepted, so malformed requests and status queries
            // leave the queue alone.
            if (!chunk_faults_.empty()) {
                fault = std::move(chunk_faults_.front());
                chunk_faults_.pop_front();
            }
        }
        // A status given together with `keep_only` is not sent here but after those bytes are
        // stored, further down.
        if (fault && fault->status != 0 && !fault->keep_only) {
            remember();
            // Removed before answering, so a retry on the same address finds no session.
            if (fault->status == 404 || fault->status == 410) {
                std::lock_guard lock(mutex_);
                sessions_.erase(id);
            }
            res.status = fault->status;
            res.set_content(fault->body, "application/json; charset=UTF-8");
            return skip_body();
        }
        const std::uint64_t first = empty_file ? 0 : *range->first;
        // Both ends are inclusive, so "bytes 0-99/500" must bring 100 bytes.
        const std::uint64_t length = empty_file ? 0 : *range->last - first + 1;
        // Like Drive, bytes the session already holds may be sent again; they are skipped.
        if (first > session->held || std::to_string(length) != req.get_header_value("Content-Length")) {
            remember();
            answer_json(res, 400, google_error(400, "Content-Range does not continue the session", "badContent"));
            return skip_body();
        }

        const InFlight in_flight(chunks_, max_chunks_);
        std::uint64_t trigger_at = 0;
        std::function<void()> trigger;
        {
            // The wait releases `mutex_` but keeps the session's own lock, so a second chunk of
            // the same session can't be counted: the number must be reached by chunks of different
            // sessions.
            std::unique_lock lock(mutex_);
            chunks_changed_.notify_all();
            if (chunk_hold_ > 0)
                chunks_changed_.wait_for(lock, chunk_hold_limit_, [&] { return chunks_.load() >= chunk_hold_; });
            trigger_at = chunk_trigger_at_;
            // Copied so that it runs later without `mutex_` held; the action may then call this
            // object's methods that lock it.
            trigger = chunk_trigger_;
        }

        // `drop_after` wins over `keep_only`; with neither the whole body is kept. The limit
        // counts from the start of this body, so bytes that are skipped use it up as well.
        const std::uint64_t keep = fault && fault->drop_after ? *fault->drop_after
                                   : fault && fault->keep_only ? *fault->keep_only
                                                               : length;
        // With 500 bytes held and a chunk starting at 400, the first 100 are already known. The
        // check above ensures this never goes below zero.
        const std::uint64_t skip = session->held - first;
        bool first_byte = true;
        bool dropped = false;
        std::uint64_t read = 0;
        if (length > 0) {
            content([&](const char* data, std::size_t size) {
                // The part of this piece past the bytes to skip and within the bytes to keep.
                const std::uint64_t from = std::max(read, skip);
                // With 100 to skip and 300 to keep, pieces of 256 give 100 to 256 and then 256 to
                // 300: 156 + 44 = 200 new bytes. A piece outside these limits has `to` at or below
                // `from` and stores nothing.
                const std::uint64_t to = std::min(read + size, keep);
                if (to > from) {
                    const std::string_view piece(data + (from - read), to - from);
                    if (fault && fault->corrupt && first_byte) {
                        std::string changed(piece);
                        // Changes the first byte stored, not the first sent, so repeated bytes
                        // don't swallow the fault. Only the MD5 shows it; the count stays right.
                        changed[0] = static_cast<char>(changed[0] ^ 0x5A);
                        session->md5.update(changed);
                    } else {
                        session->md5.update(piece);
                    }
                    first_byte = false;
                    // Advanced piece by piece, so after a broken connection the session reports
                    // exactly what arrived.
                    session->held += to - from;
                }
                const std::uint64_t before = read;
                read += size;
                // True for just the one piece that reaches the position, so the action runs at
                // most once in a PUT. The piece is already stored by then.
                if (trigger && before < trigger_at && read >= trigger_at) trigger();
                if (fault && fault->drop_after && read >= keep) {
                    // Stopping the reader alone wouldn't tell a scripted drop from a body that
                    // ended, so it is noted for the reply below.
                    dropped = true;
                    return false;
                }
                return true;
            });
        }
        // Includes bytes that were skipped or lost, so it can exceed what the session gained.
        seen.body_bytes = read;
        remember();
        if (dropped) return drop_connection(res);
        if (fault && fault->status != 0) {
            res.status = fault->status;
            res.set_content(fault->body, "application/json; charset=UTF-8");
            return;
        }
        // Without a `finish` fault this does nothing until all bytes are in. After a `keep_only`
        // fault the session is still short, and held_reply tells the client where to resume.
        finish_if_whole(*session, fault && fault->finish);
        if (session->done) return finished(*session);
        held_reply(*session);
    });

    server_->Get(R"(/drive/v3/files/([^/]+))", [this, file_reply](const httplib::Request& req,
                                                                             httplib::Response& res) {
        record(req);
        if (!authorize(req, res)) return;
        const std::string id = req.matches[1];
        if (req.get_param_value("alt") == "media") {
            bool has_content = false;
            {
                std::lock_guard lock(mutex_);
                // The lock covers only this look-up and is released before serve_media runs.
                // Content set for the id wins over the stored file's own.
                has_content = media_.contains(id);
            }
            if (has_content) return serve_media(req, res);
        }
        std::lock_guard lock(mutex_);
        const auto it = find_file(id, res);
        if (it == files_.end()) return;
        if (req.get_param_value("alt") == "media") return answer_media(*it, res);
        // Counts only metadata reads that found the file. With 2 polls without, the first two
        // reads give 1 > 2 and 2 > 2, both false, and the third carries the checksum.
        const bool with_md5 = ++md5_polls_[id] > md5_polls_without_;
        answer_json(res, 200, file_reply(*it, plain_fields(req.get_param_value("fields")), with_md5));
    });

    server_->Delete(R"(/drive/v3/files/([^/]+))", [this](const httplib::Request& req,
                                                                     httplib::Response& res) {
        record(req);
        if (!authorize(req, res)) return;
        const std::string id = req.matches[1];
        std::unique_lock lock(mutex_);
        if (deletions_held_) {
            ++deletions_waiting_;
            // Gives up `mutex_` while waiting, so other requests and the test's own calls go on.
            deletions_changed_.wait(lock, [&] { return !deletions_held_ || stopping_; });
            --deletions_waiting_;
        }
        // Looked up after the wait: the list may have changed meanwhile, and of two held deletions
        // of one file the second gets 404.
        const auto it = find_file(id, res);
        if (it == files_.end()) return;
        files_.erase(it);
        res.status = 204;
    });
}

}  // namespace tarnel::testing
