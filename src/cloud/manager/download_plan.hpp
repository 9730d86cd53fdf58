#pragma once
// Turning a selection of the cloud explorer into a download batch: every chosen file, and every
// file below a chosen folder, becomes one target and one QUEUED job; the batch is written,
// announced and registered, and its runner started, before the command answers its id.
// Nothing is written before every target is known; every destination lies below the chosen
// local folder, which must be absolute, and no target takes a name that is already taken.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "cloud/manager/cloud_manager.hpp"
#include "cloud/manager/download_batch.hpp"
#include "cloud/manager/download_names.hpp"
#include "util/error.hpp"

namespace tarnel::cloud {

struct CloudDownloadItem {
    std::string path;
    std::optional<std::string> id;
    bool is_dir = false;
    std::uint64_t size = 0;
    std::optional<std::string> hash;
    std::optional<std::string> mime_type;
};

struct CloudDownloadRequest {
    std::string instance_id;
    std::vector<CloudDownloadItem> items;
    std::string local_destination;
};

// Test seams of the batch's runner.
struct DownloadRunOptions {
    std::optional<long> online_processors;
    DownloadJobBody job;
};

// The batch id.
[[nodiscard]] Result<std::string> enqueue_cloud_download(app::App& app, CloudManager& manager,
                                                         const CloudDownloadRequest& request,
                                                         DownloadRunOptions options = {});

// The targets of the selection in request order, folders expanded.
[[nodiscard]] Result<std::vector<DownloadTarget>> plan_download_targets(const CloudManager& manager,
                                                                        const db::CloudInstance& instance,
                                                                        const std::vector<CloudDownloadItem>& items);

}  // namespace tarnel::cloud
