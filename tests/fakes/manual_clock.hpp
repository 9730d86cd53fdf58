#pragma once
// A clock that moves only when the code under test sleeps, and a sleeper that records every
// sleep and lets the test act at a chosen one; back-off and device waits then take no real time.
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/clock.hpp"

namespace tarnel::testing {

class ManualClock final : public platform::Clock {
public:
    std::chrono::steady_clock::time_point now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
    void advance(std::chrono::milliseconds by) {
        std::lock_guard lock(mutex_);
        now_ += by;
    }

private:
    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point now_{};
};

class ManualSleeper final : public platform::Sleeper {
public:
    explicit ManualSleeper(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}

    void sleep_for(std::chrono::milliseconds duration) override {
        std::function<void(std::chrono::milliseconds)> hook;
        {
            std::lock_guard lock(mutex_);
            sleeps_.push_back(duration);
            total_ += duration;
            hook = on_sleep_;
        }
        clock_->advance(duration);
        if (hook) hook(duration);
    }

    // Called after each sleep, with the sleep's length, on the sleeping thread.
    void on_sleep(std::function<void(std::chrono::milliseconds)> hook) {
        std::lock_guard lock(mutex_);
        on_sleep_ = std::move(hook);
    }
    [[nodiscard]] std::chrono::milliseconds total() const {
        std::lock_guard lock(mutex_);
        return total_;
    }
    [[nodiscard]] std::vector<std::chrono::milliseconds> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

private:
    std::shared_ptr<ManualClock> clock_;
    mutable std::mutex mutex_;
    std::vector<std::chrono::milliseconds> sleeps_;
    std::chrono::milliseconds total_{0};
    std::function<void(std::chrono::milliseconds)> on_sleep_;
};

}  // namespace tarnel::testing
