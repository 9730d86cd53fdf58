#include "db/write_queue.hpp"

#include <exception>
#include <system_error>

#include "util/log.hpp"

namespace tarnel::db {

namespace {

constexpr std::string_view kTarget = "tarnel_app_lib::db";
// How long the thread gathers writes before it runs them, while they keep coming.
constexpr auto kGather = std::chrono::milliseconds(10);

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
            if (idle_) changed_.notify_all();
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
    if (done_ >= ticket) return;
    hurry_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return done_ >= ticket; });
}

void WriteQueue::run() {
    running_queue = this;
    std::unique_lock lock(mutex_);
    while (true) {
        if (pending_.empty()) {
            if (stopping_) return;
            idle_ = true;
            changed_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
            idle_ = false;
            continue;
        }
        while (!pending_.empty()) {
            auto work = std::move(pending_.front());
            pending_.pop_front();
            lock.unlock();
            run_logged(work);
            lock.lock();
            ++done_;
        }
        hurry_ = false;
        changed_.notify_all();
        changed_.wait_for(lock, kGather, [&] { return stopping_ || hurry_; });
    }
}

}  // namespace tarnel::db
