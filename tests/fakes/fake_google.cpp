#include "fakes/fake_google.hpp"

#include <algorithm>
#include <regex>

#include <fmt/format.h>
#include <httplib.h>

#include "util/json.hpp"

namespace tarnel::testing {

namespace {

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
        start = amp + 1;
    }
}

std::string param(const FakeGoogle::Seen& seen, const std::string& key) {
    auto it = seen.params.find(key);
    return it == seen.params.end() ? "" : it->second;
}

void answer_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json; charset=UTF-8");
}

Json google_error(int code, const std::string& message, const std::string& reason) {
    return Json{{"error", {{"code", code}, {"message", message}, {"errors", Json::array({{{"reason", reason}}})}}}};
}

// "nextPageToken,files(id,name)" -> {"id", "name"}
std::vector<std::string> listed_fields(const std::string& fields, const std::string& list) {
    std::vector<std::string> out;
    const auto open = fields.find(list + "(");
    if (open == std::string::npos) return out;
    const auto close = fields.find(')', open);
    std::string inner = fields.substr(open + list.size() + 1, close - open - list.size() - 1);
    std::size_t start = 0;
    while (start <= inner.size()) {
        auto comma = inner.find(',', start);
        if (comma == std::string::npos) comma = inner.size();
        if (comma > start) out.push_back(inner.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

Json file_json(const FakeGoogle::File& f, const std::vector<std::string>& fields) {
    Json all = Json::object();
    all["id"] = f.id;
    all["name"] = f.name;
    all["mimeType"] = f.mime_type;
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

}  // namespace

FakeGoogle::FakeGoogle() : server_(std::make_unique<httplib::Server>()) {
    server_->new_task_queue = [] { return new httplib::ThreadPool(48); };
    install_routes();
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeGoogle::~FakeGoogle() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeGoogle::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }
std::string FakeGoogle::token_url() const { return base_url() + "/token"; }

void FakeGoogle::add_refresh_token(const std::string& refresh_token, Grant grant) {
    std::lock_guard lock(mutex_);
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

void FakeGoogle::set_token_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    token_delay_ = delay;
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
    hold_count_ = in_flight;
    hold_limit_ = at_most;
}

void FakeGoogle::script(const std::string& path, std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    for (auto& reply : replies) scripts_[path].push_back(std::move(reply));
}

void FakeGoogle::set_head_status(int status) {
    std::lock_guard lock(mutex_);
    head_status_ = status;
}

std::vector<FakeGoogle::Seen> FakeGoogle::requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

std::vector<FakeGoogle::Seen> FakeGoogle::requests_to(const std::string& path) const {
    std::vector<Seen> out;
    for (auto& seen : requests())
        if (seen.path == path) out.push_back(seen);
    return out;
}

void FakeGoogle::record(const httplib::Request& req) {
    Seen seen;
    seen.method = req.method;
    seen.path = req.path;
    seen.authorization = req.get_header_value("Authorization");
    seen.body = req.body;
    const auto q = req.target.find('?');
    if (q != std::string::npos) parse_pairs(req.target.substr(q + 1), seen);
    if (req.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded"))
        parse_pairs(req.body, seen);
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(seen));
}

bool FakeGoogle::take_scripted(const std::string& path, Reply& reply) {
    std::lock_guard lock(mutex_);
    auto it = scripts_.find(path);
    if (it == scripts_.end() || it->second.empty()) return false;
    reply = std::move(it->second.front());
    it->second.pop_front();
    return true;
}

void FakeGoogle::install_routes() {
    // Scripted replies are given before routing (the body is not read then); every other request
    // is recorded by its handler, once its body is in.
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        Reply reply;
        if (!take_scripted(req.path, reply)) return httplib::Server::HandlerResponse::Unhandled;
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
        parse_pairs(req.body, form);
        std::chrono::milliseconds delay;
        {
            std::lock_guard lock(mutex_);
            delay = token_delay_;
        }
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        std::lock_guard lock(mutex_);
        std::optional<Grant> grant;
        const std::string type = param(form, "grant_type");
        if (type == "refresh_token") {
            auto it = refresh_tokens_.find(param(form, "refresh_token"));
            if (it != refresh_tokens_.end()) grant = it->second;
        } else if (type == "authorization_code") {
            auto it = codes_.find(param(form, "code"));
            if (it != codes_.end()) {
                grant = it->second;
                codes_.erase(it);
            }
        }
        if (!grant) {
            answer_json(res, 400, Json{{"error", "invalid_grant"}, {"error_description", "Bad Request"}});
            return;
        }
        const std::string token = fmt::format("ya29.fake-{}", ++issued_);
        access_tokens_.insert(token);
        Json reply = Json::object();
        reply["access_token"] = token;
        if (grant->expires_in) reply["expires_in"] = *grant->expires_in;
        if (grant->refresh_token) reply["refresh_token"] = *grant->refresh_token;
        reply["scope"] = "https://www.googleapis.com/auth/drive";
        reply["token_type"] = "Bearer";
        answer_json(res, 200, reply);
    });

    auto authorized = [this](const httplib::Request& req, httplib::Response& res) {
        const std::string header = req.get_header_value("Authorization");
        std::lock_guard lock(mutex_);
        if (header.starts_with("Bearer ") && access_tokens_.contains(header.substr(7))) return true;
        answer_json(res, 401, google_error(401, "Request had invalid authentication credentials.", "authError"));
        return false;
    };

    server_->Get("/drive/v3/files", [this, authorized](const httplib::Request& req, httplib::Response& res) {
        record(req);
        const std::size_t now = ++listings_;
        std::size_t seen_max = max_listings_.load();
        while (now > seen_max && !max_listings_.compare_exchange_weak(seen_max, now)) {}
        struct Leave {
            std::atomic<std::size_t>& count;
            ~Leave() { --count; }
        } leave{listings_};
        std::chrono::milliseconds delay;
        {
            std::unique_lock lock(mutex_);
            delay = listing_delay_;
            listings_changed_.notify_all();
            if (hold_count_ > 0)
                listings_changed_.wait_for(lock, hold_limit_, [&] { return listings_.load() >= hold_count_; });
        }
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        if (!authorized(req, res)) return;

        Seen query;
        const auto mark = req.target.find('?');
        if (mark != std::string::npos) parse_pairs(req.target.substr(mark + 1), query);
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
            hits.push_back(f);
        }
        const std::string order = param(query, "orderBy");
        auto is_folder = [](const File& f) { return f.mime_type == "application/vnd.google-apps.folder"; };
        if (order == "folder,name")
            std::stable_sort(hits.begin(), hits.end(), [&](const File& a, const File& b) {
                if (is_folder(a) != is_folder(b)) return is_folder(a);
                return a.name < b.name;
            });
        else if (order == "name")
            std::stable_sort(hits.begin(), hits.end(), [](const File& a, const File& b) { return a.name < b.name; });

        std::size_t size = 100;
        if (auto s = param(query, "pageSize"); !s.empty()) size = std::stoul(s);
        size = std::min(size, page_cap_);
        std::size_t offset = 0;
        if (auto token = param(query, "pageToken"); token.starts_with("page-")) offset = std::stoul(token.substr(5));
        const auto fields = listed_fields(param(query, "fields"), "files");
        Json page = Json::object();
        Json list = Json::array();
        for (std::size_t i = offset; i < hits.size() && i < offset + size; ++i) list.push_back(file_json(hits[i], fields));
        if (offset + size < hits.size()) page["nextPageToken"] = fmt::format("page-{}", offset + size);
        page["files"] = std::move(list);
        answer_json(res, 200, page);
    });

    server_->Get("/drive/v3/drives", [this, authorized](const httplib::Request& req, httplib::Response& res) {
        record(req);
        if (!authorized(req, res)) return;
        Seen query;
        const auto mark = req.target.find('?');
        if (mark != std::string::npos) parse_pairs(req.target.substr(mark + 1), query);
        std::lock_guard lock(mutex_);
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

    server_->Get("/", [this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        std::lock_guard lock(mutex_);
        res.status = head_status_;
    });
}

}  // namespace tarnel::testing
