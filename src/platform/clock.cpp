/*
 * Supplies the real clock and sleeper, and a wait that can be cut short because it is sliced
 * through the virtual `sleep_for`, which a replacement sleeper can override.
 */
#include "platform/clock.hpp"

#include <algorithm>
#include <thread>

namespace tarnel::platform {

namespace {
class SystemClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
};

class RealSleeper final : public Sleeper {
public:
    void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};
}  // namespace

bool Sleeper::sleep_unless(std::chrono::milliseconds left, const std::function<bool()>& stop) {
    constexpr std::chrono::milliseconds kStep{200};
    if (!stop) {
        sleep_for(left);
        return true;
    }
    while (left > std::chrono::milliseconds::zero()) {
        if (stop()) return false;
        // A 500 ms wait sleeps 200, 200 and 100, asking `stop` before each slice.
        const auto step = std::min(left, kStep);
        sleep_for(step);
        left -= step;
    }
    // Asked once more, so a stop raised during the last slice, or with a wait of zero, still gives
    // false.
    return !stop();
}

std::shared_ptr<Clock> system_clock() {
    static auto clock = std::make_shared<SystemClock>();
    return clock;
}

std::shared_ptr<Sleeper> real_sleeper() {
    static auto sleeper = std::make_shared<RealSleeper>();
    return sleeper;
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point when) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    // A negative count cast to unsigned would become a huge number.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace tarnel::platform
