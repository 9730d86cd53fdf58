#include "db/write_queue.hpp"

#include <exception>
#include <system_error>

#include "util/log.hpp"

namespace tarnel::db {

namespace {

constexpr std::string_view kTarget = "tarnel_app_lib::db";
// How long the thread gathers writes before it runs them, while they keep coming. A commit costs a
// small file's copy as many system calls as its own bytes do, so it is shared by the files of this
// long; no reader waits for it (every other use of the database hurries the queue first). A job's
// end is never queued here, so a row that a crash loses in it is a stage of the job in flight.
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
            std::vector<Work> gathered(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
            pending_.clear();
            lock.unlock();
            if (run_gathered_) {
                run_gathered_(gathered);
            } else {
                for (auto& work : gathered) run_logged(work);
            }
            lock.lock();
            done_ += gathered.size();
        }
        hurry_ = false;
        changed_.notify_all();
        changed_.wait_for(lock, kGather, [&] { return stopping_ || hurry_; });
    }
}

}  // namespace tarnel::db
