#pragma once
// The write-ahead log's checkpoints, run on a thread of their own with a connection of their own.
// SQLite would run each one inside the commit that filled the log, with two flushes of the disk,
// on whatever thread committed: a copy batch writing a row per file would wait on them between
// its files. A checkpoint moves committed pages from the log into the database; running it later
// and elsewhere changes nothing that a commit promises.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

struct sqlite3;

namespace tarnel::db {

class Checkpointer {
public:
    // The log is checkpointed once it holds this many pages, as SQLite's own default does.
    static constexpr int kPages = 1000;
    // SQLite starts the log over only when a write finds all of it copied, which a writer that
    // commits faster than this thread copies never does: from this size on, the committing thread
    // checkpoints itself, as SQLite would have, so the log cannot grow for as long as the writes go on.
    // A commit that alone wrote kPages or more (a large batch's rows) leaves it to the thread all the
    // same: the command waiting on it would otherwise wait for two flushes of the disk, and it is
    // the small commits that keep coming that outrun the thread.
    static constexpr int kWriterPages = 2 * kPages;

    // Takes over the checkpoints of `handle`, the connection that writes `path`.
    Checkpointer(sqlite3* handle, std::filesystem::path path);
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;
    // Gives them back to the connection; a checkpoint under way is finished first.
    ~Checkpointer();

private:
    static int on_commit(void* self, sqlite3* handle, const char* database, int pages);
    // Opens the thread's connection and starts it; false when either cannot be had.
    bool start();
    void run();

    sqlite3* handle_;
    const std::filesystem::path path_;
    std::mutex mutex_;
    std::condition_variable due_changed_;
    bool due_ = false;
    int pages_ = 0;   // the log's size after the last commit, under the database's lock
    bool stopping_ = false;
    bool started_ = false;
    // Without a connection or a thread of their own the committing thread checkpoints, as
    // SQLite would have.
    bool inline_ = false;
    sqlite3* own_ = nullptr;
    std::thread thread_;
};

}  // namespace tarnel::db
