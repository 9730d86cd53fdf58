#pragma once
// A local stand-in for Google's OAuth token endpoint and the Drive API v3, on 127.0.0.1 and a
// free port, speaking real HTTP: token grants and refreshes with expiry, file listings filtered
// by `q` with `fields`, `orderBy` and pages, shared drives, resumable upload sessions, file
// metadata, folder creation and deletion, the connectivity HEAD, and scripted failures (any
// status and body, a connection dropped in the middle of a reply or of an upload's body, a
// partial confirmation).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib { class Server; struct Request; struct Response; }

namespace tarnel::testing {

// What the token endpoint answers for one refresh token or code.
struct TokenGrant {
    std::optional<std::uint64_t> expires_in = 3600;
    std::optional<std::string> refresh_token;   // sent back with the reply
    // Set on codes that the consent page issues: the exchange must name the same client and
    // redirect address and bring the verifier of the PKCE challenge.
    std::optional<std::string> client_id;
    std::optional<std::string> redirect_uri;
    std::optional<std::string> code_challenge;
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
    // Drive refuses the token from now on (401), whatever its expiry, as Google does after a
    // password change or when an account holds too many tokens.
    void reject_access_token(const std::string& token);
    // Holds every token request this long before answering.
    void set_token_delay(std::chrono::milliseconds delay);
    // Every token request, once read, waits without an answer until `at_most` passes or a later
    // call with 0 ms lets the held ones go; the server lets them go when it stops.
    void hold_tokens(std::chrono::milliseconds at_most);
    [[nodiscard]] std::size_t tokens_in_flight() const { return tokens_.load(); }

    // The consent page, GET consent_url(): checks the request as Google does, then sends the
    // browser back to its redirect_uri with state and a fresh code bound to the request (or with
    // error=access_denied when `deny`). A malformed request gets 400 and no redirect.
    struct Consent {
        bool deny = false;
        Grant grant;
    };
    void set_consent(Consent consent);
    [[nodiscard]] std::string consent_url() const;   // base_url() + "/o/oauth2/v2/auth"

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
    // sees the client's real concurrency whatever the machine's load. A lower count given later
    // lets the held ones go.
    void hold_listings_until(std::size_t in_flight, std::chrono::milliseconds at_most);

    // The next requests to `path` (any method) get these replies, one each, before the normal ones.
    struct Reply {
        int status = 200;
        std::string body;
        bool drop = false;   // headers promise a body that never comes; the connection closes
        std::string method;  // only requests of this method meet the reply; empty: any
        static Reply dropped() { return Reply{0, {}, true}; }
    };
    void script(const std::string& path, std::vector<Reply> replies);
    // The next folder creations make their folder, then answer these instead (a reply lost
    // after the work was done).
    void answer_after_creating(std::vector<Reply> replies);
    // HEAD / answers with this status (after any scripted replies).
    void set_head_status(int status);

    // The network as a user may meet it. Down: every request fails at once (the connection
    // drops before any answer). Stalled: every request, once read up to its body, waits without
    // an answer until the outage ends (or the server stops) and then drops. Requests already
    // being answered go on. Nothing met during an outage reaches the routes or `requests()`.
    enum class Outage { None, Down, Stalled };
    void set_outage(Outage outage);
    // "METHOD /path" of every request met by an outage, in order.
    [[nodiscard]] std::vector<std::string> outage_requests() const;
    [[nodiscard]] std::size_t stalled_in_flight() const { return stalled_.load(); }

    // Resumable uploads. POST /upload/drive/v3/files?uploadType=resumable opens a session whose
    // address (Location) takes the chunk PUTs, with Content-Range "bytes A-B/T" starting exactly
    // where the session's bytes end, and the status queries ("bytes */T"). A session holding
    // all its bytes becomes a file of `files()`, with the size and MD5 of what was received.
    struct ChunkFault {
        int status = 0;                            // answered before the body is read; nothing stored
        std::string body;
        std::optional<std::uint64_t> drop_after;   // these bytes of the body are stored, then the connection drops
        std::optional<std::uint64_t> keep_only;    // these bytes are stored, the rest read and lost, then 308
                                                   // (or `status`, when one is given)
        bool corrupt = false;                      // the body is stored with its first byte changed
        bool finish = false;                       // the body is stored, then Drive ends the session:
                                                   // a file of the bytes it holds, answered as finished
    };
    // The next chunk PUTs (not status queries) meet these, one each. 404 and 410 end the session.
    void script_chunks(std::vector<ChunkFault> faults);
    // The next status queries get these replies, one each, instead of the session's state.
    void script_status_queries(std::vector<Reply> replies);
    // Finishing replies leave out md5Checksum; metadata reads carry it after `polls` reads.
    void set_finish_without_md5(bool without, int polls_without = 0);
    // Every chunk PUT is held until this many are in flight (or `at_most` passes); a lower
    // count given later lets the held ones go.
    void hold_chunks_until(std::size_t in_flight, std::chrono::milliseconds at_most);
    // Runs (on the server's thread) each time a chunk PUT has stored `at` bytes of its body.
    void on_chunk_bytes(std::uint64_t at, std::function<void()> action);
    [[nodiscard]] std::vector<File> files() const;
    [[nodiscard]] std::size_t sessions_opened() const;
    [[nodiscard]] std::size_t max_concurrent_chunks() const { return max_chunks_.load(); }
    [[nodiscard]] std::string upload_path() const { return "/upload/drive/v3/files"; }

    struct Seen {
        std::string method;
        std::string path;
        std::multimap<std::string, std::string> params;   // query or form fields, decoded
        std::vector<std::string> param_order;              // parameter names as sent
        std::string authorization;
        std::string body;
        std::string content_range;                         // of upload PUTs
        std::uint64_t body_bytes = 0;                      // of upload PUTs: the body bytes read
    };
    [[nodiscard]] std::vector<Seen> requests() const;
    [[nodiscard]] std::vector<Seen> requests_to(const std::string& path) const;
    [[nodiscard]] std::size_t max_concurrent_listings() const { return max_listings_.load(); }
    [[nodiscard]] std::size_t listings_in_flight() const { return listings_.load(); }

    // The speed test's routes: GET /drive/v3/about (fields=kind), and the content of a stored
    // file for GET /drive/v3/files/ID?alt=media, its `size` bytes of a fixed pattern.
    // (For a file with no content set by `set_media`.)
    struct StoredMediaFault {
        std::optional<std::uint64_t> serve_only;   // a whole reply of only these bytes
        std::optional<std::uint64_t> drop_after;   // the full length promised, the connection dropped after these
    };
    // The next downloads of stored files meet these, one each.
    void script_stored_media(std::vector<StoredMediaFault> faults);
    // Runs (on the server's thread) once a stored file's reply has sent `at` bytes.
    void on_stored_media_bytes(std::uint64_t at, std::function<void()> action);
    // Runs (on the server's thread) as each about request arrives, before it is answered; one
    // that blocks hangs the request.
    void on_about(std::function<void()> action);
    // While held, every file deletion waits (counted) until the hold ends or the server stops.
    void hold_deletions(bool held);
    [[nodiscard]] std::size_t deletions_waiting() const { return deletions_waiting_.load(); }
    // GET /drive/v3/about with fields naming `user` answers user.emailAddress with this.
    void set_account_email(std::string email);
    // Opening an upload session for a file whose name ends with `suffix` gets `reply` instead.
    void refuse_uploads_named(const std::string& suffix, Reply reply);

    struct Session;

    // Media downloads: GET /drive/v3/files/ID?alt=media serves the content set for ID, honouring
    // "Range: bytes=N-" with 206 and its Content-Range, and 416 once N reaches the end.
    void set_media(const std::string& id, std::string content);
    struct MediaFault {
        int status = 0;                              // answered instead, with `body`
        std::string body;
        std::optional<std::uint64_t> drop_after;     // these body bytes go out, then the connection drops
        std::optional<std::uint64_t> end_short_by;   // the body ends cleanly (chunked) this many bytes early
        bool whole = false;                          // a ranged request gets 200 and the whole content
        std::optional<std::uint64_t> range_start;    // 206 with the body and Content-Range from here instead
        bool corrupt = false;                        // the body's first byte is changed
    };
    // The next media replies meet these, one each.
    void script_media(std::vector<MediaFault> faults);
    // Runs once (on the server's thread), when the next media reply (for `id`, when given) has
    // sent `at` bytes of its body.
    void on_media_bytes(std::uint64_t at, std::function<void()> action, std::string id = {});
    // While closed, media requests wait (counted in flight) until let through one by one.
    void close_media_gate();
    void let_media_through(std::size_t requests);
    [[nodiscard]] std::size_t media_waiting() const { return media_waiting_.load(); }
    [[nodiscard]] std::size_t max_media_waiting() const { return max_media_waiting_.load(); }
    // The Range header of every media request for ID, in order ("" for none).
    [[nodiscard]] std::vector<std::string> media_ranges(const std::string& id) const;
    void serve_media(const httplib::Request& req, httplib::Response& res);

private:
    void install_routes();
    void install_upload_routes();
    void install_folder_routes();
    void install_consent_routes();
    // Whether an authorization_code exchange matches what the code was issued for.
    [[nodiscard]] static bool exchange_matches_consent(const Grant& grant, const Seen& form);
    bool authorize(const httplib::Request& req, httplib::Response& res);
    // The file of that id, or end() with a 404 answered; the caller holds `mutex_`.
    std::vector<File>::iterator find_file(const std::string& id, httplib::Response& res);
    bool take_scripted(const std::string& path, const std::string& method, Reply& reply);
    // True when an outage answered the request (after holding it, when stalled).
    bool meet_outage(const httplib::Request& req, httplib::Response& res);
    void record(const httplib::Request& req);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = -1;

    mutable std::mutex mutex_;
    std::map<std::string, Grant> refresh_tokens_;
    std::map<std::string, Grant> codes_;
    Consent consent_;
    int consent_codes_ = 0;
    std::set<std::string> access_tokens_;
    std::vector<File> files_;
    // Ids are never given twice, even once a file is deleted.
    std::size_t files_made_ = 0;
    std::vector<std::pair<std::string, std::string>> drives_;
    std::map<std::string, std::deque<Reply>> scripts_;
    std::deque<Reply> after_creating_;
    std::vector<Seen> seen_;
    std::size_t page_cap_ = 1000;
    std::chrono::milliseconds listing_delay_{0};
    std::size_t hold_count_ = 0;
    std::chrono::milliseconds hold_limit_{0};
    std::condition_variable listings_changed_;
    std::chrono::milliseconds token_delay_{0};
    std::chrono::milliseconds token_hold_{0};
    std::condition_variable tokens_changed_;
    std::atomic<std::size_t> tokens_{0};
    std::atomic<std::size_t> max_tokens_{0};
    int head_status_ = 200;
    Outage outage_ = Outage::None;
    std::vector<std::string> outage_requests_;
    std::condition_variable outage_changed_;
    std::atomic<std::size_t> stalled_{0};
    std::atomic<std::size_t> max_stalled_{0};
    bool stopping_ = false;
    int issued_ = 0;
    std::atomic<std::size_t> listings_{0};
    std::atomic<std::size_t> max_listings_{0};

    std::map<std::string, std::shared_ptr<Session>> sessions_;
    std::size_t sessions_opened_ = 0;
    std::deque<ChunkFault> chunk_faults_;
    std::deque<Reply> status_replies_;
    bool finish_without_md5_ = false;
    int md5_polls_without_ = 0;
    std::map<std::string, int> md5_polls_;
    std::size_t chunk_hold_ = 0;
    std::chrono::milliseconds chunk_hold_limit_{0};
    std::condition_variable chunks_changed_;
    std::uint64_t chunk_trigger_at_ = 0;
    std::function<void()> chunk_trigger_;
    std::atomic<std::size_t> chunks_{0};
    std::atomic<std::size_t> max_chunks_{0};

    void install_speedtest_routes();
    // Answers a file's content; the caller holds `mutex_`.
    void answer_media(const File& file, httplib::Response& res);
    // True when the session for `name` was refused and answered.
    bool refuse_named_upload(const std::string& name, httplib::Response& res);
    std::vector<std::pair<std::string, Reply>> refused_names_;
    std::deque<StoredMediaFault> stored_media_faults_;
    std::uint64_t stored_media_trigger_at_ = 0;
    std::function<void()> stored_media_trigger_;
    std::function<void()> about_hook_;
    bool deletions_held_ = false;
    std::condition_variable deletions_changed_;
    std::atomic<std::size_t> deletions_waiting_{0};
    std::string account_email_ = "ana.pop@example.com";

    std::map<std::string, std::shared_ptr<const std::string>> media_;
    std::deque<MediaFault> media_faults_;
    std::vector<std::pair<std::string, std::string>> media_ranges_;
    std::uint64_t media_trigger_at_ = 0;
    std::function<void()> media_trigger_;
    std::string media_trigger_id_;
    bool media_gate_closed_ = false;
    std::size_t media_passes_ = 0;
    std::condition_variable media_gate_;
    std::atomic<std::size_t> media_waiting_{0};
    std::atomic<std::size_t> max_media_waiting_{0};
};

}  // namespace tarnel::testing
