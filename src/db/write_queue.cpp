#include "db/write_queue.hpp"

#include <exception>
#include <system_error>

#include "util/log.hpp"

namespace tarnel::db {

namespace {

constexpr std::string_view kTarget = "tarnel_app_lib::db";

// The queue whose thread this is, so that its writes never wait on themselves.
thread_local const WriteQueue* running_queue = nullptr;

void run_logged(std::move_only_function<void()>& work) {
    try {
        work();
    } catch (const std::exception& e) {
        log::error(kTarget, "Scriere amânată eșuată: {}", e.what());
    }
}

}  // namespace

WriteQueue::~WriteQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void WriteQueue::later(std::move_only_function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        if (!started_) {
            started_ = true;
            try {
                thread_ = std::thread(&WriteQueue::run, this);
            } catch (const std::system_error&) {
                inline_ = true;
            }
        }
        if (!inline_) {
            pending_.push_back(std::move(work));
            ++queued_;
            changed_.notify_all();
            return;
        }
    }
    wait_for_earlier();
    run_logged(work);
}

void WriteQueue::wait_for_earlier() {
    if (running_queue == this) return;
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = queued_;
    changed_.wait(lock, [&] { return done_ >= ticket; });
}

void WriteQueue::run() {
    running_queue = this;
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
        if (pending_.empty()) return;   // stopping, and nothing is left to write
        auto work = std::move(pending_.front());
        pending_.pop_front();
        lock.unlock();
        run_logged(work);
        lock.lock();
        ++done_;
        changed_.notify_all();
    }
}

}  // namespace tarnel::db
