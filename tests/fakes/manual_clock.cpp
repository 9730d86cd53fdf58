/*
 * Keeps a steady and a wall time that move together, and a sleeper that moves them by the full
 * duration and returns without waiting.
 */
#include "fakes/manual_clock.hpp"

namespace tarnel::testing {

std::chrono::steady_clock::time_point ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

std::chrono::system_clock::time_point ManualClock::wall_now() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

void ManualClock::advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
    // The system clock may tick more coarsely than nanoseconds; the cast drops the remainder.
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
}

void ScriptedSleeper::sleep_for(std::chrono::milliseconds duration) {
    if (clock_) clock_->advance(duration);
    std::size_t count;
    {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(duration);
        count = sleeps_.size();
    }
    // Called without the lock, so the hook may read sleeps(). The first sleep passes 1.
    if (on_sleep) on_sleep(count);
}

// A stop set by on_sleep is caught by the second check.
bool ScriptedSleeper::sleep_unless(std::chrono::milliseconds duration, const std::function<bool()>& stop) {
    if (stop && stop()) return false;
    sleep_for(duration);
    return !(stop && stop());
}

std::vector<std::chrono::milliseconds> ScriptedSleeper::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

}  // namespace tarnel::testing
