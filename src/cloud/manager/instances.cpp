/*
 * Keeps the cloud instances' rows and their credentials in step through parsing, saving, listing,
 * lookup and deletion. A parsed config is saved as a row first and its credentials second; if the
 * credentials cannot be stored, the row is put back. Rows hold only a reference to the keychain,
 * never the credentials, so the serialised form carries none either.
 */
#include "cloud/manager/instances.hpp"

#include "cloud/manager/cloud_manager.hpp"
#include "db/database.hpp"
#include "db/timestamp.hpp"
#include "util/json_record.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

namespace tarnel::cloud {

namespace {

constexpr std::string_view kLogTarget = "tarnel_app_lib::cloud::manager";
// Metadata key whose mere presence stops the samples from being inserted; its value is not
// examined.
constexpr const char* kSeededKey = "cloud_instances_seeded";

struct SampleInstance {
    const char* id;
    const char* name;
    const char* provider_type;
    const char* keychain_ref;
};

constexpr SampleInstance kSamples[] = {
    {"cloud-gdrive-main", "Google Drive (Shared Drive Producție)", "gdrive", "keychain://tarnel/gdrive/main"},
    {"cloud-s3-backup", "Amazon S3 (Cold Storage Vault)", "s3", "keychain://tarnel/s3/cold"},
};

// The credentials stay with the instance when its reference changes: the item is relabelled.
void follow_new_reference(CloudManager& manager, const std::optional<db::CloudInstance>& previous,
                          const db::CloudInstance& saved) {
    // A new instance has nothing to relabel. A changed reference comes, for example, from saving
    // another provider type under the same id, as the type is part of the reference.
    if (!previous || previous->keychain_ref == saved.keychain_ref) return;
    auto store = manager.credentials();
    auto secret = store.keys->read(drive::credential_entry_name(saved.id));
    // A failed read and an absent secret both end here quietly, as there is nothing to store
    // again.
    if (!secret || !*secret) return;
    // The entry name depends on the id alone, so the secret is written under the same name with
    // the new reference. A failure is only logged, and the saved row stands.
    if (auto moved = store.keys->store(drive::credential_entry_name(saved.id), saved.keychain_ref, **secret); !moved)
        log::warn(kLogTarget, "{}", moved.error().display());
}

}  // namespace

std::expected<CloudInstanceConfig, std::string> parse_cloud_instance_config(const Json& value) {
    // An array must have exactly five elements, one for each field named below; the check comes
    // first so that a wrong length gets its own message.
    if (value.is_array() && value.size() != 5)
        return std::unexpected(fmt::format("invalid length {}, expected struct CloudInstanceConfig with 5 elements",
                                           value.size()));
    auto record = util::JsonRecord::read(value, "struct CloudInstanceConfig",
                                         {"id", "name", "providerType", "rootFolderId", "credentialsJson"});
    if (!record) return std::unexpected(record.error());
    CloudInstanceConfig config;
    // Here a value means failure: fill answers the error text, or nothing when all fields were
    // read.
    if (auto failed = record->fill({{"name", &config.name}, {"providerType", &config.provider_type}},
                                   {{"id", &config.id},
                                    {"rootFolderId", &config.root_folder_id},
                                    {"credentialsJson", &config.credentials_json}}))
        return std::unexpected(*failed);
    return config;
}

Json serialize_cloud_instance(const db::CloudInstance& instance) {
    Json json = Json::object();
    json["id"] = instance.id;
    json["name"] = instance.name;
    json["providerType"] = instance.provider_type;
    // A missing root folder is written as an explicit null, so the key is present in every
    // serialised instance.
    json["rootFolderId"] = instance.root_folder_id ? Json(*instance.root_folder_id) : Json(nullptr);
    json["keychainRef"] = instance.keychain_ref;
    json["createdAt"] = instance.created_at;
    return json;
}

std::string keychain_ref_for(const std::string& provider_type, const std::string& id) {
    return "keychain://tarnel/" + provider_type + "/" + id;
}

Result<db::CloudInstance> persist_cloud_instance(CloudManager& manager, const CloudInstanceConfig& config) {
    db::CloudInstance instance;
    instance.id = config.id ? *config.id : "cloud-" + util::new_uuid_v4();
    instance.name = config.name;
    instance.provider_type = config.provider_type;
    instance.root_folder_id = config.root_folder_id;
    instance.keychain_ref = keychain_ref_for(config.provider_type, instance.id);
    instance.created_at = db::now_timestamp_text();

    // Read before the write, because the earlier row is needed afterwards, both to compare the
    // references and to restore it if the credentials fail.
    auto previous = manager.database->get_cloud_instance_by_id(instance.id);
    if (!previous) return fail(previous.error());
    if (auto written = manager.database->insert_cloud_instance(instance); !written) return fail(written.error());

    // No credentials in the config means keep the stored ones, not remove them; at most their
    // reference is updated.
    if (!config.credentials_json) {
        follow_new_reference(manager, *previous, instance);
        return instance;
    }
    auto stored = drive::write_stored_credentials(manager.credentials(), instance.id, *config.credentials_json,
                                                   instance.keychain_ref);
    if (!stored) {
        // Credentials that were not kept must not look saved: the row goes back to what it was.
        if (*previous) (void)manager.database->insert_cloud_instance(**previous);
        else (void)manager.database->delete_cloud_instance(instance.id);
        return fail(stored.error());
    }
    return instance;
}

Result<std::vector<db::CloudInstance>> get_cloud_instances(CloudManager& manager) {
    auto seeded = manager.database->get_metadata(kSeededKey);
    if (!seeded) return fail(seeded.error());
    // The samples go in only while the marker is absent, so one that the user deletes later does
    // not come back at the next listing.
    if (!*seeded) {
        for (const auto& sample : kSamples) {
            (void)manager.database->insert_cloud_instance(db::CloudInstance{
                .id = sample.id,
                .name = sample.name,
                .provider_type = sample.provider_type,
                .keychain_ref = sample.keychain_ref,
                .created_at = db::now_timestamp_text(),
            });
        }
        (void)manager.database->set_metadata(kSeededKey, "true");
    }
    return manager.database->get_cloud_instances();
}

// A failure to remove the credentials is logged and does not keep the row from being deleted; the
// result reports on the row alone.
Result<bool> delete_cloud_instance(CloudManager& manager, const std::string& id) {
    if (auto removed = drive::delete_stored_credentials(manager.credentials(), id); !removed)
        log::warn(kLogTarget, "{}", removed.error().display());
    return manager.database->delete_cloud_instance(id);
}

// Turns a missing row into an error, so callers have a single failure to check and can use the
// instance directly.
Result<db::CloudInstance> find_cloud_instance(db::Database& database, const std::string& id) {
    auto instance = database.get_cloud_instance_by_id(id);
    if (!instance) return fail(instance.error());
    if (!*instance) return fail_runtime("Instanța cloud '" + id + "' nu a fost găsită");
    return std::move(**instance);
}

}  // namespace tarnel::cloud
