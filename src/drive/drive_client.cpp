/*
 * Builds the client record that the Drive operations take. The settings become its addresses,
 * default OAuth client and thumbnail hosts; create() adds the HTTP client and puts the platform's
 * services where none were given. The folder-id cache inside it is a locked map that listings fill
 * and path lookups read, under keys joined from account, root mode and path.
 */
#include "drive/drive_client.hpp"

namespace tarnel::drive {

namespace {
constexpr const char* kDefaultConsoleUrl = "https://console.developers.google.com/apis/api/drive.googleapis.com/overview";
}

GoogleEndpoints GoogleEndpoints::from_settings(const platform::Settings& settings) {
    GoogleEndpoints endpoints{
        .api_base = settings.drive_api_base,
        .token_url = settings.oauth_token_url,
        .default_client_id = settings.default_client_id,
        .default_client_secret = settings.default_client_secret,
        .console_url = settings.cloud_console_url.empty() ? kDefaultConsoleUrl : settings.cloud_console_url,
        .auth_url = settings.oauth_auth_url,
    };
    // An unset list keeps the default Google hosts; a set one replaces them whole, even when it is
    // empty.
    if (settings.thumbnail_hosts) endpoints.thumbnail_hosts = *settings.thumbnail_hosts;
    return endpoints;
}

std::string FolderIdCache::key(std::string_view instance_id, std::string_view root_mode,
                               std::string_view normalized_path) {
    std::string key(instance_id);
    // The zero byte keeps the parts apart: without it, "a" with "bc" and "ab" with "c" would share
    // a key.
    key += '\0';
    key += root_mode;
    key += '\0';
    key += normalized_path;
    return key;
}

void FolderIdCache::insert(std::string key, std::string id) {
    std::lock_guard lock(mutex_);
    entries_[std::move(key)] = std::move(id);
}

std::optional<std::string> FolderIdCache::find(const std::string& key) const {
    // The id is copied out under the lock, so a later insert cannot change what the caller got.
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::shared_ptr<DriveClient> DriveClient::create(std::shared_ptr<db::Database> database, GoogleEndpoints endpoints,
                                                 DriveServices services) {
    auto client = std::make_shared<DriveClient>();
    client->database = std::move(database);
    client->http = util::HttpClient::create({
        .connect_timeout = std::chrono::seconds(15),
        .idle_timeout = std::chrono::seconds(60),
        .tcp_keepalive = std::chrono::seconds(30),
        .read_timeout = std::chrono::seconds(90),
    });
    client->endpoints = std::move(endpoints);
    // Services the caller passed are kept; only null ones are replaced.
    if (!services.clock) services.clock = platform::system_clock();
    if (!services.sleeper) services.sleeper = platform::real_sleeper();
    if (!services.keys) services.keys = platform::secret_service_key_store();
    client->services = std::move(services);
    return client;
}

}  // namespace tarnel::drive
