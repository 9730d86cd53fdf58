#pragma once
// Builds the cloud manager of the setup hook from the settings.
#include <memory>

#include "cloud/manager/cloud_manager.hpp"
#include "platform/settings.hpp"

namespace tarnel::cloud {

// `transfers` is the state `manager`; the cloud manager shares it rather than copying it.
[[nodiscard]] std::shared_ptr<CloudManager> build_cloud_manager(const platform::Settings& settings,
                                                                std::shared_ptr<db::Database> database,
                                                                std::shared_ptr<transfer::TransferManager> transfers,
                                                                drive::DriveServices services = {});

}  // namespace tarnel::cloud
