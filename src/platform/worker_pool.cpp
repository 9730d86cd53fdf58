/*
 * Runs posted jobs on detached threads that take them from one queue, first in first out. A single
 * mutex guards the queue and the counters, and methods ending in _locked expect the caller to hold
 * it. Since the threads are detached, the destructor waits for their count to reach zero instead
 * of joining them.
 */
#include "platform/worker_pool.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tarnel::platform {

namespace {
thread_local WorkerPool* current_pool = nullptr;
}

WorkerPool::WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_exit)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_exit_(idle_exit) {}

WorkerPool::~WorkerPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    queue_.clear();
    work_ready_.notify_all();
    all_ended_.wait(lock, [this] { return threads_ == 0; });
}

// Parked workers do not count: with a cap of 4, 4 threads and 1 parked, 3 < 4 allows another
// start.
bool WorkerPool::may_start_locked() const { return threads_ - parked_ < max_threads_; }

void WorkerPool::start_thread_locked() {
    try {
        std::thread([this] { work(); }).detach();
        // The new thread first waits for the mutex held here, so it cannot lower the count before
        // this raises it.
        ++threads_;
    } catch (const std::system_error&) {
        // Out of threads: the work waits for a running worker instead.
        if (threads_ == 0) {
            std::fprintf(stderr, "cannot start a worker thread\n");
            std::abort();
        }
    }
}

void WorkerPool::post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(work));
    // A notified worker counts as idle until it wakes, so the queue's length is compared: two
    // quick posts with one idle worker start a second thread.
    if (idle_ >= queue_.size()) work_ready_.notify_one();
    else if (may_start_locked()) start_thread_locked();
    else if (idle_ > 0) work_ready_.notify_one();
}

std::size_t WorkerPool::thread_count() {
    std::lock_guard lock(mutex_);
    return threads_;
}

void WorkerPool::work() {
    current_pool = this;
    std::unique_lock lock(mutex_);
    while (true) {
        if (!queue_.empty() && !stopping_) {
            auto job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            job();
            // Destroys the job's captures while the mutex is free, so their destructors may use
            // the pool.
            job = nullptr;
            lock.lock();
            continue;
        }
        if (stopping_) break;
        ++idle_;
        const bool woken = work_ready_.wait_for(lock, idle_exit_, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (!woken) break;
    }
    --threads_;
    if (threads_ == 0) all_ended_.notify_all();
}

WorkerPool::Parked::Parked() : pool_(current_pool) {
    if (!pool_) return;
    std::lock_guard lock(pool_->mutex_);
    ++pool_->parked_;
    if (pool_->idle_ < pool_->queue_.size() && !pool_->stopping_ && pool_->may_start_locked())
        pool_->start_thread_locked();
}

WorkerPool::Parked::~Parked() {
    if (!pool_) return;
    std::lock_guard lock(pool_->mutex_);
    // If a replacement was started meanwhile, the uncounted place is taken back and the pool can
    // stand above its cap for a while.
    --pool_->parked_;
}

}  // namespace tarnel::platform
