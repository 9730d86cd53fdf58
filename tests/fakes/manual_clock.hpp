#pragma once
// Time that moves only when a test moves it, and a sleeper that moves it instead of waiting.
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/clock.hpp"

namespace tarnel::testing {

class ManualClock final : public platform::Clock {
public:
    std::chrono::steady_clock::time_point now() const override;
    std::chrono::system_clock::time_point wall_now() const override;
    void advance(std::chrono::nanoseconds by);

private:
    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
    std::chrono::system_clock::time_point wall_{std::chrono::hours(490000)};
};

// Each sleep advances the clock (when one is given), is recorded, then runs `on_sleep`.
class ScriptedSleeper final : public platform::Sleeper {
public:
    explicit ScriptedSleeper(ManualClock* clock = nullptr) : clock_(clock) {}
    void sleep_for(std::chrono::milliseconds duration) override;
    // One recorded sleep of the whole duration, with `stop` asked before and after it.
    bool sleep_unless(std::chrono::milliseconds duration, const std::function<bool()>& stop) override;

    std::function<void(std::size_t sleeps_so_far)> on_sleep;
    [[nodiscard]] std::vector<std::chrono::milliseconds> sleeps() const;

private:
    ManualClock* clock_;
    mutable std::mutex mutex_;
    std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace tarnel::testing
