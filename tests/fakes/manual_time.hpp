#pragma once
// A clock that moves only when told, and a sleeper that records every wait and moves that
// clock instead of sleeping, so back-off and polls run instantly and can be checked.
#include <chrono>
#include <mutex>
#include <vector>

#include "platform/clock.hpp"

namespace tarnel::testing {

class ManualClock final : public platform::Clock {
public:
    // The wall clock starts at `wall_ms` milliseconds since the epoch.
    explicit ManualClock(std::int64_t wall_ms = 1'800'000'000'123);
    std::chrono::steady_clock::time_point now() const override;
    std::chrono::system_clock::time_point wall_now() const override;
    // Moves the monotonic clock; the wall clock too when `wall` is set.
    void advance(std::chrono::milliseconds by, bool wall = false);
    void set_wall_seconds(std::int64_t seconds);

private:
    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point steady_;
    std::chrono::system_clock::time_point wall_;
};

class RecordingSleeper final : public platform::Sleeper {
public:
    explicit RecordingSleeper(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}
    void sleep_for(std::chrono::milliseconds duration) override;
    [[nodiscard]] std::vector<std::chrono::milliseconds> sleeps() const;

private:
    std::shared_ptr<ManualClock> clock_;
    mutable std::mutex mutex_;
    std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace tarnel::testing
