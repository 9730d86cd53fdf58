#pragma once
// A local stand-in for Google's OAuth token endpoint and the Drive API v3, on 127.0.0.1 and a
// free port, speaking real HTTP: token grants and refreshes with expiry, file listings filtered
// by `q` with `fields`, `orderBy` and pages, shared drives, the connectivity HEAD, and scripted
// failures (any status and body, or a connection dropped in the middle of a reply).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib { class Server; struct Request; }

namespace tarnel::testing {

// What the token endpoint answers for one refresh token or code.
struct TokenGrant {
    std::optional<std::uint64_t> expires_in = 3600;
    std::optional<std::string> refresh_token;   // sent back with the reply
};

class FakeGoogle {
public:
    FakeGoogle();
    FakeGoogle(const FakeGoogle&) = delete;
    FakeGoogle& operator=(const FakeGoogle&) = delete;
    ~FakeGoogle();

    [[nodiscard]] std::string base_url() const;    // "http://127.0.0.1:PORT"
    [[nodiscard]] std::string token_url() const;   // base_url() + "/token"
    [[nodiscard]] int port() const { return port_; }

    // OAuth. Every access token handed out is accepted by the Drive routes afterwards.
    using Grant = TokenGrant;
    void add_refresh_token(const std::string& refresh_token, Grant grant = {});
    // A code works once, as Google's do.
    void add_authorization_code(const std::string& code, Grant grant = {});
    void accept_access_token(const std::string& token);
    // Holds every token request this long before answering.
    void set_token_delay(std::chrono::milliseconds delay);

    // Drive content.
    struct File {
        std::string id;
        std::string name;
        std::string mime_type = "application/octet-stream";
        std::optional<std::string> size;
        std::optional<std::string> md5;
        std::string modified_time = "2026-01-02T03:04:05.678Z";
        std::optional<std::string> thumbnail_link;
        std::vector<std::string> parents;
        bool shared_with_me = false;
        bool trashed = false;
    };
    void add_file(File file);
    void add_shared_drive(const std::string& id, const std::string& name);
    // Pages never hold more than this, whatever pageSize asks for.
    void set_page_cap(std::size_t cap);
    // Every files listing takes at least this long, so that listings overlap.
    void set_listing_delay(std::chrono::milliseconds delay);
    // Every files listing waits until this many are in flight (or `at_most` passes), so a test
    // sees the client's real concurrency whatever the machine's load.
    void hold_listings_until(std::size_t in_flight, std::chrono::milliseconds at_most);

    // The next requests to `path` (any method) get these replies, one each, before the normal ones.
    struct Reply {
        int status = 200;
        std::string body;
        bool drop = false;   // headers promise a body that never comes; the connection closes
        static Reply dropped() { return Reply{0, {}, true}; }
    };
    void script(const std::string& path, std::vector<Reply> replies);
    // HEAD / answers with this status (after any scripted replies).
    void set_head_status(int status);

    struct Seen {
        std::string method;
        std::string path;
        std::multimap<std::string, std::string> params;   // query or form fields, decoded
        std::vector<std::string> param_order;              // parameter names as sent
        std::string authorization;
        std::string body;
    };
    [[nodiscard]] std::vector<Seen> requests() const;
    [[nodiscard]] std::vector<Seen> requests_to(const std::string& path) const;
    [[nodiscard]] std::size_t max_concurrent_listings() const { return max_listings_.load(); }

private:
    void install_routes();
    bool take_scripted(const std::string& path, Reply& reply);
    void record(const httplib::Request& req);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = -1;

    mutable std::mutex mutex_;
    std::map<std::string, Grant> refresh_tokens_;
    std::map<std::string, Grant> codes_;
    std::set<std::string> access_tokens_;
    std::vector<File> files_;
    std::vector<std::pair<std::string, std::string>> drives_;
    std::map<std::string, std::deque<Reply>> scripts_;
    std::vector<Seen> seen_;
    std::size_t page_cap_ = 1000;
    std::chrono::milliseconds listing_delay_{0};
    std::size_t hold_count_ = 0;
    std::chrono::milliseconds hold_limit_{0};
    std::condition_variable listings_changed_;
    std::chrono::milliseconds token_delay_{0};
    int head_status_ = 200;
    int issued_ = 0;
    std::atomic<std::size_t> listings_{0};
    std::atomic<std::size_t> max_listings_{0};
};

}  // namespace tarnel::testing
