#pragma once
// The shared state of the cloud, sign-in and speed-test commands (state `cloudManager`). Its
// Drive client is its own: a connection pool and a folder-id cache apart from the uploads'.
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "drive/credentials.hpp"
#include "drive/demo_provider.hpp"
#include "drive/drive_client.hpp"
#include "jobs/control.hpp"

namespace tarnel::db { class Database; }
namespace tarnel::transfer { class TransferManager; }

namespace tarnel::cloud {

// At most one speed test at a time: the cancel flag of the one that runs. The lock is held
// only to check-and-store, raise or clear. A cancelled test is over for the user while its files
// are still being deleted; those files are listed here until then, so that a test started
// meanwhile leaves them to their own test.
struct SpeedTestSlot {
    std::mutex mutex;
    std::optional<std::shared_ptr<jobs::CancelFlag>> running;
    std::multiset<std::string> being_deleted;
};

// The last sign-in started in this run, so that a callback address pasted by hand can be checked
// against its state and exchanged with its verifier. Cleared once its code has been used.
struct PendingSignIn {
    std::string state;
    std::string code_verifier;
    std::string client_id;
};

struct SignInSlot {
    std::mutex mutex;
    std::optional<PendingSignIn> latest;
};

class CloudManager {
public:
    CloudManager(std::shared_ptr<db::Database> database, std::shared_ptr<drive::DriveClient> drive,
                 std::shared_ptr<drive::DemoProvider> demo, std::shared_ptr<transfer::TransferManager> transfers)
        : database(std::move(database)), drive(std::move(drive)), demo(std::move(demo)),
          transfers(std::move(transfers)) {}
    CloudManager(const CloudManager&) = delete;
    CloudManager& operator=(const CloudManager&) = delete;

    [[nodiscard]] drive::CredentialStore credentials() const { return {database, drive->services.keys}; }

    std::shared_ptr<db::Database> database;
    std::shared_ptr<drive::DriveClient> drive;
    std::shared_ptr<drive::DemoProvider> demo;
    // The same object as state `manager`, so download batches share its batch registry.
    std::shared_ptr<transfer::TransferManager> transfers;
    SpeedTestSlot speed_test;
    SignInSlot sign_in;
};

}  // namespace tarnel::cloud
