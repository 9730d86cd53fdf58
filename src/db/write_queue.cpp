#include "db/write_queue.hpp"

#include <exception>
#include <system_error>

#include "util/log.hpp"

namespace tarnel::db {

namespace {

constexpr std::string_view kTarget = "tarnel_app_lib::db";
// How long the thread gathers writes before it runs them, while they keep coming. A commit costs a
// small file's copy as many system calls as its own bytes do, so it is shared by the files of this
// long; no reader waits for it (every other use of the database runs what is queued first). A
// job's end is waited for before the next job begins, so a row that a crash loses here is one of
// the job in flight.
constexpr auto kGather = std::chrono::milliseconds(50);

// The queue whose thread this is, so that its writes never wait on themselves.
thread_local const WriteQueue* running_queue = nullptr;

}  // namespace

void run_logged(WriteQueue::Work& work) {
    try {
        work();
    } catch (const std::exception& e) {
        log::error(kTarget, "Scriere amânată eșuată: {}", e.what());
    }
}

WriteQueue::WriteQueue(RunGathered run_gathered) : run_gathered_(std::move(run_gathered)) {}

WriteQueue::~WriteQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void WriteQueue::later(Work work) {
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

void WriteQueue::run_pending(std::unique_lock<std::mutex>& lock) {
    std::vector<Work> gathered(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
    pending_.clear();
    running_ = true;
    lock.unlock();
    const WriteQueue* outer = running_queue;
    running_queue = this;
    if (run_gathered_) {
        run_gathered_(gathered);
    } else {
        for (auto& work : gathered) run_logged(work);
    }
    running_queue = outer;
    lock.lock();
    running_ = false;
    done_ += gathered.size();
    changed_.notify_all();
}

void WriteQueue::wait_for_earlier() {
    if (running_queue == this) return;
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = queued_;
    while (done_ < ticket) {
        if (!running_ && !pending_.empty()) {
            run_pending(lock);
            continue;
        }
        changed_.wait(lock, [&] { return done_ >= ticket || (!running_ && !pending_.empty()); });
    }
}

void WriteQueue::run() {
    running_queue = this;
    std::unique_lock lock(mutex_);
    while (true) {
        if (running_) {
            changed_.wait(lock, [&] { return !running_; });
            continue;
        }
        if (pending_.empty()) {
            if (stopping_) return;
            idle_ = true;
            changed_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
            idle_ = false;
            continue;
        }
        while (!pending_.empty() && !running_) run_pending(lock);
        changed_.wait_for(lock, kGather, [&] { return stopping_; });
    }
}

}  // namespace tarnel::db
