#pragma once
// The OAuth credentials of one Google Drive instance and where they live: one secret item of
// the key store per instance, named "cloud_creds:" and the instance id. Rows that earlier
// releases kept in app_metadata under the same key are moved into the store when first read.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/key_store.hpp"
#include "util/error.hpp"

namespace tarnel::db { class Database; }

namespace tarnel::drive {

struct StoredGoogleCredentials {
    std::string client_id;       // empty: the default OAuth client
    std::string client_secret;   // empty: the default OAuth client
    std::optional<std::string> auth_code;
    std::optional<std::string> access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::uint64_t> expires_at;   // seconds since the Unix epoch
};

// The compact JSON text with all six keys in field order.
[[nodiscard]] Result<std::string> serialize_stored_credentials(const StoredGoogleCredentials& record);
// The object in any key order, or the array of the six values; the description says why not.
[[nodiscard]] std::expected<StoredGoogleCredentials, std::string> parse_stored_credentials(std::string_view text);

[[nodiscard]] std::string credential_entry_name(std::string_view instance_id);

struct CredentialStore {
    std::shared_ptr<db::Database> database;
    std::shared_ptr<platform::KeyStore> keys;
};

[[nodiscard]] Result<std::optional<std::string>> read_stored_credentials(const CredentialStore& store,
                                                                         const std::string& instance_id);
// Fails, writing nothing anywhere else, when the key store cannot take the secret. `label` is
// the name a keyring viewer shows (the instance's keychainRef); without one it is looked up.
[[nodiscard]] Result<> write_stored_credentials(const CredentialStore& store, const std::string& instance_id,
                                                const std::string& text,
                                                const std::optional<std::string>& label = std::nullopt);
[[nodiscard]] Result<> delete_stored_credentials(const CredentialStore& store, const std::string& instance_id);

}  // namespace tarnel::drive
