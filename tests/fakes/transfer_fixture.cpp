/*
 * Wires a migrated database, the scripted sleeper and the manual clock into a transfer manager,
 * and shares the database and manager with the test app's state. A test calls start, passes the
 * returned id to wait_done, then reads results through the SQL, event and log helpers. Log lines
 * may arrive from other threads, so both lists are guarded by one mutex and returned as copies.
 */
#include "fakes/transfer_fixture.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "jobs/unsaved_history.hpp"
#include "util/log.hpp"

namespace tarnel::testing {

TransferFixture::TransferFixture(const std::filesystem::path& database_path) {
    auto opened = db::Database::open(database_path.empty() ? dir_.path() / "app_data.db" : database_path);
    if (!opened) {
        ADD_FAILURE() << opened.error().display();
        // After a failed open, `database` and `manager` stay null and no sink is set, so the
        // helpers that dereference them cannot be used.
        return;
    }
    database = std::move(*opened);
    if (auto migrated = database->migrate(); !migrated) ADD_FAILURE() << migrated.error().display();
    jobs::announce_history_state(test.app, *database);
    manager = std::make_shared<transfer::TransferManager>(database, sleeper, clock);
    test.app.state.db = database;
    test.app.state.manager = manager;
    log::set_webview_sink([this](log::Level level, const std::string& line) {
        if (level != log::Level::Warn && level != log::Level::Error) return;
        // The text after the first "] " is kept, so "[x] disk full" is stored as "disk full"; a
        // trailing newline stays.
        std::lock_guard lock(log_mutex_);
        (level == log::Level::Warn ? warnings_ : errors_).push_back(line.substr(line.find("] ") + 2));
    });
}

// The sink holds `this`, so it is replaced before the lists and their mutex are destroyed.
TransferFixture::~TransferFixture() { log::set_webview_sink({}); }

std::string TransferFixture::start(const std::vector<std::string>& sources, const std::vector<std::string>& folders,
                                   const std::string& hash) {
    transfer::CreateTransferRequest request;
    request.source_paths = sources;
    request.destination_directories = folders;
    request.hash_algorithm = hash;
    auto started = commands::start_transfer(test.app, *manager, request);
    if (!started) {
        ADD_FAILURE() << started.error().display();
        // ADD_FAILURE does not end the test, so the caller continues with an empty id.
        return {};
    }
    return *started;
}

void TransferFixture::wait_done(const std::string& batch_id) {
    // Measured on the steady clock because the fixture's manual clock does not follow real time. A
    // timeout records a failure and returns with the batch still registered.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (manager->registry->lookup_batch(batch_id)) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "batch " << batch_id << " did not end";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

SqlRows TransferFixture::sql(const std::string& query) { return sql_rows(*database, query); }

std::string TransferFixture::batch_status(const std::string& batch_id) {
    const auto rows = sql("SELECT status FROM transfer_batches WHERE id = '" + batch_id + "'");
    // An unknown batch gives an empty string, while a NULL status would give "NULL".
    return rows.empty() ? "" : rows[0][0];
}

SqlRows TransferFixture::jobs(const std::string& batch_id) {
    return sql("SELECT id, status, error_message, bytes_transferred FROM transfer_jobs WHERE batch_id = '" + batch_id +
               "' ORDER BY rowid");
}

std::chrono::milliseconds TransferFixture::slept() const {
    // Adds up the recorded steps: sleeps of 100 ms and 200 ms give 300 ms.
    std::chrono::milliseconds total{0};
    for (auto step : sleeper->sleeps()) total += step;
    return total;
}

std::vector<std::string> TransferFixture::warnings() {
    std::lock_guard lock(log_mutex_);
    return warnings_;
}

std::vector<std::string> TransferFixture::errors() {
    std::lock_guard lock(log_mutex_);
    return errors_;
}

std::vector<EmittedEvent> TransferFixture::events(const std::string& name) {
    std::vector<EmittedEvent> out;
    for (auto& e : test.shell.events())
        if (e.event == name) out.push_back(e);
    return out;
}

}  // namespace tarnel::testing
