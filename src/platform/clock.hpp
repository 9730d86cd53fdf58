#pragma once
// Time and waiting behind one seam, so back-off, throttles and polls can be tested without
// real sleeps.
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>

namespace tarnel::platform {

class Clock {
public:
    virtual ~Clock() = default;
    [[nodiscard]] virtual std::chrono::steady_clock::time_point now() const = 0;
    [[nodiscard]] virtual std::chrono::system_clock::time_point wall_now() const = 0;
};

class Sleeper {
public:
    virtual ~Sleeper() = default;
    virtual void sleep_for(std::chrono::milliseconds duration) = 0;
    // The same wait, looking at `stop` every 200 ms so a stop never waits it out; false when
    // `stop` answered true. An empty `stop` sleeps the whole time.
    [[nodiscard]] virtual bool sleep_unless(std::chrono::milliseconds duration, const std::function<bool()>& stop);
};

// The real clock and sleeper.
[[nodiscard]] std::shared_ptr<Clock> system_clock();
[[nodiscard]] std::shared_ptr<Sleeper> real_sleeper();

// Milliseconds since the Unix epoch, 0 before it.
[[nodiscard]] std::uint64_t unix_millis(std::chrono::system_clock::time_point when);

}  // namespace tarnel::platform
