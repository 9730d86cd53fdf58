#pragma once
// Cloud instances: the accounts the user keeps, their rows and their credentials. Saving with
// credentials succeeds only when the key store took them; nothing half-saved is left behind.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/records.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace tarnel::db { class Database; }

namespace tarnel::cloud {

class CloudManager;

struct CloudInstanceConfig {
    std::optional<std::string> id;
    std::string name;
    std::string provider_type;
    std::optional<std::string> root_folder_id;
    std::optional<std::string> credentials_json;
};

// The object form (unknown keys ignored) or an array of exactly the five values.
[[nodiscard]] std::expected<CloudInstanceConfig, std::string> parse_cloud_instance_config(const Json& value);

// id, name, providerType, rootFolderId (null when absent), keychainRef, createdAt.
[[nodiscard]] Json serialize_cloud_instance(const db::CloudInstance& instance);

[[nodiscard]] std::string keychain_ref_for(const std::string& provider_type, const std::string& id);

[[nodiscard]] Result<db::CloudInstance> persist_cloud_instance(CloudManager& manager,
                                                               const CloudInstanceConfig& config);
// Seeds the two sample instances the first time, then lists every instance, newest first.
[[nodiscard]] Result<std::vector<db::CloudInstance>> get_cloud_instances(CloudManager& manager);
// True when a row was deleted. The credentials go with it.
[[nodiscard]] Result<bool> delete_cloud_instance(CloudManager& manager, const std::string& id);

// The instance's row, or "Instanța cloud '<id>' nu a fost găsită".
[[nodiscard]] Result<db::CloudInstance> find_cloud_instance(db::Database& database, const std::string& id);

}  // namespace tarnel::cloud
