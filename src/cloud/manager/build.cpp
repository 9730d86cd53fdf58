/*
 * Wires the cloud manager together: a Drive client and a demonstration provider made here, with
 * the database and transfer manager the caller hands in.
 */
#include "cloud/manager/build.hpp"

namespace tarnel::cloud {

std::shared_ptr<CloudManager> build_cloud_manager(const platform::Settings& settings,
                                                  std::shared_ptr<db::Database> database,
                                                  std::shared_ptr<transfer::TransferManager> transfers,
                                                  drive::DriveServices services) {
    // `database` is copied here because the manager below takes it by move.
    auto drive = drive::DriveClient::create(database, drive::GoogleEndpoints::from_settings(settings),
                                             std::move(services));
    return std::make_shared<CloudManager>(std::move(database), std::move(drive),
                                          std::make_shared<drive::DemoProvider>(), std::move(transfers));
}

}  // namespace tarnel::cloud
