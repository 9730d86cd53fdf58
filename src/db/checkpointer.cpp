/*
 * Moves SQLite's write-ahead log checkpoints off the committing thread. A commit hook watches the
 * log's size and, from a threshold on, sets due_ and wakes a background thread that checkpoints
 * through its own connection. The committing thread does the work itself when small commits outrun
 * that thread or when it could not be started.
 */
#include "db/checkpointer.hpp"

#include <system_error>

#include <sqlite3.h>

namespace tarnel::db {

Checkpointer::Checkpointer(sqlite3* handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {
    // This hook replaces SQLite's automatic checkpoints, which are a hook of the same kind.
    sqlite3_wal_hook(handle_, &Checkpointer::on_commit, this);
}

Checkpointer::~Checkpointer() {
    // Unhooked first, so that no later commit on this connection calls into an object being torn
    // down.
    sqlite3_wal_hook(handle_, nullptr, nullptr);
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    due_changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    // Must follow the join, since run() may still be using own_ until then.
    sqlite3_close_v2(own_);
    sqlite3_wal_autocheckpoint(handle_, kPages);
}

bool Checkpointer::start() {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path_.c_str(), &own_, flags, nullptr) != SQLITE_OK ||
        sqlite3_busy_timeout(own_, 5000) != SQLITE_OK) {
        sqlite3_close_v2(own_);
        own_ = nullptr;
        return false;
    }
    try {
        thread_ = std::thread(&Checkpointer::run, this);
    } catch (const std::system_error&) {
        sqlite3_close_v2(own_);
        own_ = nullptr;
        return false;
    }
    return true;
}

// Called by SQLite after each commit, on the committing thread, under the database's lock.
int Checkpointer::on_commit(void* self, sqlite3* handle, const char* database, int pages) {
    auto& checkpointer = *static_cast<Checkpointer*>(self);
    // A size below the last one means the log began again, so all of it is new: 2100 then 50 gives
    // 50, while 900 then 1100 gives 200.
    const int added = pages >= checkpointer.pages_ ? pages - checkpointer.pages_ : pages;
    checkpointer.pages_ = pages;
    if (pages < kPages) return SQLITE_OK;
    if (pages >= kWriterPages && added < kPages) {
        (void)sqlite3_wal_checkpoint_v2(handle, database, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        return SQLITE_OK;
    }
    {
        std::lock_guard lock(checkpointer.mutex_);
        // Tried once, at the first commit that needs the thread; a failure leaves inline_ set for
        // good.
        if (!checkpointer.started_) {
            checkpointer.started_ = true;
            checkpointer.inline_ = !checkpointer.start();
        }
        if (!checkpointer.inline_) checkpointer.due_ = true;
    }
    if (checkpointer.inline_)
        (void)sqlite3_wal_checkpoint_v2(handle, database, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    else
        checkpointer.due_changed_.notify_one();
    return SQLITE_OK;
}

void Checkpointer::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        due_changed_.wait(lock, [&] { return due_ || stopping_; });
        if (stopping_) return;
        due_ = false;
        // Released during the checkpoint, so that a commit can set due_ meanwhile; several such
        // commits merge into one further round.
        lock.unlock();
        // A passive checkpoint never waits for the writer: it copies what no reader still needs.
        (void)sqlite3_wal_checkpoint_v2(own_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        lock.lock();
    }
}

}  // namespace tarnel::db
