#pragma once
// Writes that the writing thread need not wait for, run in order on a thread of their own. A copy
// of many small files would otherwise wait between its files on a commit per state it enters.
// Every other use of the database waits first for the writes queued before it began (running them
// itself when the thread is not at it), so whoever reads, or writes synchronously, finds them all
// done, in the order they were asked for. Waking a
// thread costs about as much as a commit, so only the first write after a quiet spell wakes it:
// while writes keep coming, it looks for them every few milliseconds on its own, and hands what it
// found to its owner as one run, which can then share a commit.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnel::db {

class WriteQueue {
public:
    using Work = std::move_only_function<void()>;
    // Runs the writes gathered since the last run, in order; by default one after another.
    using RunGathered = std::function<void(std::vector<Work>& writes)>;

    explicit WriteQueue(RunGathered run_gathered = {});
    WriteQueue(const WriteQueue&) = delete;
    WriteQueue& operator=(const WriteQueue&) = delete;
    // Runs what is still queued, then stops the thread.
    ~WriteQueue();

    // Queues `work`, which may use the database as any caller does. Without a thread of its own
    // (none could be started) it runs now, on the caller's.
    void later(Work work);
    // Returns once every write queued before this call has run. On the queue's own thread it
    // returns at once: a queued write waits for nothing queued after it.
    // While the thread is not running writes, the caller runs those queued itself, as one run: a
    // wait for a thread to wake costs a writer that waits after each of many small files more
    // than the writes do.
    void wait_for_earlier();

private:
    void run();
    // Under the lock: runs every pending write as one run on this thread, the lock released meanwhile.
    void run_pending(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable changed_;
    RunGathered run_gathered_;
    std::deque<Work> pending_;
    std::uint64_t queued_ = 0;   // writes ever queued
    std::uint64_t done_ = 0;     // of them, those that have run
    bool idle_ = false;          // the thread waits for a write to be queued
    bool running_ = false;       // a run of writes is under way, on the thread or a caller's
    bool stopping_ = false;
    bool started_ = false;
    bool inline_ = false;
    std::thread thread_;
};

// Runs one queued write, logging what it throws: a failed write must not stop those after it.
void run_logged(WriteQueue::Work& work);

}  // namespace tarnel::db
