#pragma once
// A copy engine over real files and a real SQLite file, with the fake shell recording events,
// a manual clock and sleeper (waits take no real time), and the Warn lines of the log kept.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands/transfer.hpp"
#include "db/database.hpp"
#include "fakes/manual_clock.hpp"
#include "fakes/quorvel_process.hpp"
#include "fakes/sql_rows.hpp"
#include "fakes/test_app.hpp"

namespace tarnel::testing {

// The id of a batch whose engine callbacks may run before start() has returned it: reading it
// waits until it has been set.
class PendingBatchId {
public:
    PendingBatchId& operator=(std::string id) {
        id_ = std::move(id);
        known_.store(true);
        known_.notify_all();
        return *this;
    }
    operator const std::string&() const {
        known_.wait(false);
        return id_;
    }

private:
    std::string id_;
    mutable std::atomic<bool> known_{false};
};

class TransferFixture {
public:
    // The database at `database`, or in the fixture's folder when empty.
    explicit TransferFixture(const std::filesystem::path& database = {});
    TransferFixture(const TransferFixture&) = delete;
    ~TransferFixture();

    [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }
    // Starts a batch of local copies; fails the calling test when the start fails.
    std::string start(const std::vector<std::string>& sources, const std::vector<std::string>& folders,
                      const std::string& hash = "XXH64");
    // Waits (real time) until the batch has left the registry.
    void wait_done(const std::string& batch_id);
    [[nodiscard]] SqlRows sql(const std::string& query);
    [[nodiscard]] std::string batch_status(const std::string& batch_id);
    // The batch's jobs in creation order: id, status, error_message, bytes_transferred.
    [[nodiscard]] SqlRows jobs(const std::string& batch_id);
    [[nodiscard]] std::vector<std::string> warnings();
    [[nodiscard]] std::vector<std::string> errors();
    // Everything the engine has slept so far.
    [[nodiscard]] std::chrono::milliseconds slept() const;
    // Events of that name recorded so far.
    [[nodiscard]] std::vector<EmittedEvent> events(const std::string& name);

    TestApp test;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<ScriptedSleeper> sleeper = std::make_shared<ScriptedSleeper>(clock.get());
    std::shared_ptr<db::Database> database;
    std::shared_ptr<transfer::TransferManager> manager;

private:
    TempDir dir_;
    std::mutex log_mutex_;
    std::vector<std::string> warnings_;
    std::vector<std::string> errors_;
};

}  // namespace tarnel::testing
