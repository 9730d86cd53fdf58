#pragma once
// The state behind the transfer commands (state `manager`): the database, the registry of the
// batches running in this process, the Drive client of their uploads, and the clock and sleeper
// their engines wait with, so tests can run back-offs and device waits without real time.
#include <memory>

#include "db/database.hpp"
#include "jobs/control.hpp"
#include "platform/clock.hpp"
#include "transfer/copy_attempt.hpp"

namespace tarnel::drive { struct DriveClient; }

namespace tarnel::transfer {

class TransferManager {
public:
    explicit TransferManager(std::shared_ptr<db::Database> database,
                             std::shared_ptr<platform::Sleeper> sleeper = platform::real_sleeper(),
                             std::shared_ptr<platform::Clock> clock = platform::system_clock())
        : db(std::move(database)), registry(std::make_shared<jobs::BatchRegistry>()),
          sleeper(std::move(sleeper)), clock(std::move(clock)) {}
    TransferManager(const TransferManager&) = delete;
    TransferManager& operator=(const TransferManager&) = delete;

    std::shared_ptr<db::Database> db;
    std::shared_ptr<jobs::BatchRegistry> registry;
    // The uploads' Drive client: a connection pool of its own, apart from the cloud commands'.
    std::shared_ptr<drive::DriveClient> drive;
    std::shared_ptr<platform::Sleeper> sleeper;
    std::shared_ptr<platform::Clock> clock;
    CopyHooks hooks;
};

}  // namespace tarnel::transfer
