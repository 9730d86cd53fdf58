#pragma once
// A pool whose threads start when work finds none idle and end after a while without work, so an
// idle program holds few threads and a burst never queues behind a fixed count. A worker that
// waits for other work parks itself: it stops counting against the cap while it waits, so waiting
// never costs the pool a place.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace tarnel::platform {

class WorkerPool {
public:
    WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_exit);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    // Drops work not yet started and waits for the running work to end.
    ~WorkerPool();

    void post(std::function<void()> work);
    [[nodiscard]] std::size_t thread_count();

    // While it lives, the calling worker of whichever pool runs it is not counted; nothing on
    // other threads.
    class Parked {
    public:
        Parked();
        Parked(const Parked&) = delete;
        ~Parked();

    private:
        WorkerPool* pool_;
    };

private:
    void work();
    void start_thread_locked();
    [[nodiscard]] bool may_start_locked() const;

    const std::size_t max_threads_;
    const std::chrono::milliseconds idle_exit_;
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable all_ended_;
    std::deque<std::function<void()>> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    std::size_t parked_ = 0;
    bool stopping_ = false;
};

}  // namespace tarnel::platform
