#pragma once
// The Google Drive REST client record: the database (for the stored credentials), one HTTP
// client with its own connection pool, and the folder-id cache. Built once per owner and
// never changed; every Drive operation takes it.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/key_store.hpp"
#include "platform/settings.hpp"
#include "util/http_client.hpp"

namespace tarnel::db { class Database; }

namespace tarnel::drive {

inline constexpr std::string_view kLogTarget = "tarnel_app_lib::cloud::gdrive";
inline constexpr std::string_view DRIVE_FOLDER_MIME = "application/vnd.google-apps.folder";
// The hosts that serve Drive's thumbnail links; their sub-domains count too.
inline const std::vector<std::string> GOOGLE_THUMBNAIL_HOSTS = {"googleusercontent.com", "google.com",
                                                                "googleapis.com"};

// Google's addresses and the default OAuth client, as the settings give them.
struct GoogleEndpoints {
    std::string api_base;
    std::string token_url;
    std::string default_client_id;
    std::string default_client_secret;
    std::string console_url;   // the Drive API page of the client's Cloud project
    // Whole-exchange limit of one token request.
    std::chrono::milliseconds token_timeout = std::chrono::seconds(30);
    // Hosts that may receive the account's token with a thumbnail request.
    std::vector<std::string> thumbnail_hosts = GOOGLE_THUMBNAIL_HOSTS;
    std::string auth_url;      // the consent page of the sign-in

    [[nodiscard]] static GoogleEndpoints from_settings(const platform::Settings& settings);
};

// What the client needs besides the network; tests put doubles here.
struct DriveServices {
    std::shared_ptr<platform::KeyStore> keys;
    std::shared_ptr<platform::Clock> clock;
    std::shared_ptr<platform::Sleeper> sleeper;
};

// Drive ids of listed entries by account, root mode and path. Keys carry the instance id, so
// one account's ids are never used with another account's token.
class FolderIdCache {
public:
    [[nodiscard]] static std::string key(std::string_view instance_id, std::string_view root_mode,
                                         std::string_view normalized_path);
    void insert(std::string key, std::string id);
    [[nodiscard]] std::optional<std::string> find(const std::string& key) const;
    // For the few callers that record many entries under one lock.
    template <typename F>
    void locked(F&& fn) {
        std::lock_guard lock(mutex_);
        fn(entries_);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> entries_;
};

struct DriveClient {
    std::shared_ptr<db::Database> database;
    std::shared_ptr<util::HttpClient> http;
    mutable FolderIdCache folder_ids;   // a cache: filled by listings through a const client
    GoogleEndpoints endpoints;
    DriveServices services;

    // Connect 15 s, idle connections 60 s, keep-alive 30 s, 90 s without data; no overall limit.
    [[nodiscard]] static std::shared_ptr<DriveClient> create(std::shared_ptr<db::Database> database,
                                                             GoogleEndpoints endpoints, DriveServices services);
};

}  // namespace tarnel::drive
