/*
 * Keeps a steady and a wall time that can be moved apart, and a sleeper that logs each wait and
 * passes it on to the clock.
 */
#include "fakes/manual_time.hpp"

namespace tarnel::testing {

ManualClock::ManualClock(std::int64_t wall_ms)
    : steady_(std::chrono::steady_clock::time_point() + std::chrono::hours(1000)),
      wall_(std::chrono::system_clock::time_point(std::chrono::milliseconds(wall_ms))) {}

std::chrono::steady_clock::time_point ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return steady_;
}

std::chrono::system_clock::time_point ManualClock::wall_now() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

// By default the wall time stands still, as it does for RecordingSleeper's sleeps.
void ManualClock::advance(std::chrono::milliseconds by, bool wall) {
    std::lock_guard lock(mutex_);
    steady_ += by;
    if (wall) wall_ += by;
}

// Drops any milliseconds and may go backwards; the steady time is not touched.
void ManualClock::set_wall_seconds(std::int64_t seconds) {
    std::lock_guard lock(mutex_);
    wall_ = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

void RecordingSleeper::sleep_for(std::chrono::milliseconds duration) {
    {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(duration);
    }
    // Without a clock, the sleep is only recorded.
    if (clock_) clock_->advance(duration);
}

std::vector<std::chrono::milliseconds> RecordingSleeper::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

}  // namespace tarnel::testing
