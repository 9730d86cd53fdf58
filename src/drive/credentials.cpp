#include "drive/credentials.hpp"

#include <atomic>

#include "db/database.hpp"
#include "drive/drive_client.hpp"
#include "util/json_record.hpp"
#include "util/log.hpp"

namespace tarnel::drive {

namespace {

// The store stays unavailable for as long as the program runs, and every Drive request reads
// the credentials: one warning tells it, the rest would only bury the log.
std::atomic<bool> store_warning_given{false};

Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

std::string label_for(const CredentialStore& store, const std::string& instance_id) {
    if (auto instance = store.database->get_cloud_instance_by_id(instance_id); instance && *instance)
        return (*instance)->keychain_ref;
    return credential_entry_name(instance_id);
}

}  // namespace

std::string credential_entry_name(std::string_view instance_id) { return "cloud_creds:" + std::string(instance_id); }

Result<std::string> serialize_stored_credentials(const StoredGoogleCredentials& record) {
    Json json = Json::object();
    json["client_id"] = record.client_id;
    json["client_secret"] = record.client_secret;
    json["auth_code"] = optional_json(record.auth_code);
    json["access_token"] = optional_json(record.access_token);
    json["refresh_token"] = optional_json(record.refresh_token);
    json["expires_at"] = record.expires_at ? Json(*record.expires_at) : Json(nullptr);
    try {
        return json.dump();
    } catch (const Json::exception& e) {
        return fail_runtime(e.what());   // a text that is not UTF-8
    }
}

std::expected<StoredGoogleCredentials, std::string> parse_stored_credentials(std::string_view text) {
    auto json = util::parse_strict_json(text);
    if (!json) return std::unexpected(json.error());
    auto record = util::JsonRecord::read(*json, "struct StoredGoogleCredentials",
                                         {"client_id", "client_secret", "auth_code", "access_token",
                                          "refresh_token", "expires_at"});
    if (!record) return std::unexpected(record.error());
    StoredGoogleCredentials out;
    if (auto failed = record->fill({{"client_id", &out.client_id}, {"client_secret", &out.client_secret}},
                                   {{"auth_code", &out.auth_code},
                                    {"access_token", &out.access_token},
                                    {"refresh_token", &out.refresh_token}}))
        return std::unexpected(*failed);
    auto expires_at = record->optional_u64("expires_at");
    if (!expires_at) return std::unexpected(expires_at.error());
    out.expires_at = *expires_at;
    return out;
}

Result<std::optional<std::string>> read_stored_credentials(const CredentialStore& store,
                                                           const std::string& instance_id) {
    const std::string entry = credential_entry_name(instance_id);
    auto legacy = store.database->get_metadata(entry);
    if (!legacy) return fail(legacy.error());
    if (*legacy) {
        // A row is always newer than the store's item; it moves there now, and only once the
        // store holds it is the row removed, so a failure loses nothing.
        if (auto moved = store.keys->store(entry, label_for(store, instance_id), **legacy); !moved) {
            if (!store_warning_given.exchange(true))
                log::warn(kLogTarget, "Credențialele instanței {} rămân în baza de date: {}", instance_id,
                          moved.error().display());
        } else if (auto removed = store.database->delete_metadata_leaving_no_copy(entry); !removed) {
            log::warn(kLogTarget, "{}", removed.error().display());
        }
        return legacy;
    }
    return store.keys->read(entry);
}

Result<> write_stored_credentials(const CredentialStore& store, const std::string& instance_id,
                                  const std::string& text, const std::optional<std::string>& label) {
    const std::string entry = credential_entry_name(instance_id);
    if (auto stored = store.keys->store(entry, label ? *label : label_for(store, instance_id), text); !stored)
        return stored;
    // A row left behind would be read before the new secret and would bring old tokens back.
    return store.database->delete_metadata_leaving_no_copy(entry);
}

Result<> delete_stored_credentials(const CredentialStore& store, const std::string& instance_id) {
    const std::string entry = credential_entry_name(instance_id);
    auto removed = store.keys->remove(entry);
    auto row = store.database->delete_metadata_leaving_no_copy(entry);
    if (!removed) return removed;
    return row;
}

}  // namespace tarnel::drive
