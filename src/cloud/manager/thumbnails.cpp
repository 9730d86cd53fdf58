/*
 * Fetches a thumbnail from Drive for one stored instance, passing on the first failure from the
 * row lookup, the token or the download.
 */
#include "cloud/manager/browse.hpp"
#include "cloud/manager/cloud_manager.hpp"
#include "cloud/manager/instances.hpp"
#include "drive/thumbnail.hpp"
#include "drive/tokens.hpp"

namespace tarnel::cloud {

Result<std::string> get_cloud_thumbnail(CloudManager& manager, const std::string& instance_id,
                                        const std::string& thumbnail_url) {
    auto instance = find_cloud_instance(*manager.database, instance_id);
    if (!instance) return fail(instance.error());
    // Checked before a token is requested, so another provider's instance never reaches the Drive
    // client.
    if (instance->provider_type != "gdrive")
        return fail_runtime("Miniaturile nu sunt disponibile pentru acest provider");
    auto token = drive::require_access_token(*manager.drive, instance_id);
    if (!token) return fail(token.error());
    return drive::fetch_thumbnail(*manager.drive, *token, thumbnail_url);
}

}  // namespace tarnel::cloud
