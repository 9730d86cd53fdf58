#pragma once
// The sign-in's listener on port 8085 of the loopback addresses: 127.0.0.1, and ::1 where the
// machine has it, since a browser may resolve "localhost" to either. No other interface can
// reach it. It takes only the callback that brings back our `state` with a code (or Google's
// refusal); a favicon, a preconnect, a port scan or a forged callback gets an error page and
// the wait goes on until its time limit.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/unique_fd.hpp"
#include "util/error.hpp"

namespace tarnel::cloud::signin {

inline constexpr std::uint16_t kOAuthPort = 8085;
inline constexpr std::chrono::seconds kCallbackWait{120};

class LoopbackListener {
public:
    // Fails when 127.0.0.1 (or an existing ::1) cannot be bound: the port is someone else's.
    [[nodiscard]] static Result<LoopbackListener> open(std::uint16_t port = kOAuthPort);
    LoopbackListener(LoopbackListener&&) noexcept = default;
    LoopbackListener& operator=(LoopbackListener&&) noexcept = default;
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

private:
    LoopbackListener() = default;
    friend struct ListenerLoop;
    std::vector<platform::UniqueFd> sockets_;
};

struct CallbackOutcome {
    enum class Kind { Code, Refused, NoAnswer };
    Kind kind = Kind::NoAnswer;
    std::string value;   // the code, or Google's error code
    // With a code: the browser's connection, not yet answered, so that the page it shows can
    // tell whether the account was really connected.
    platform::UniqueFd browser;
};

// Waits up to `kCallbackWait` from its start on `clock`, sleeping 100 ms on `sleeper` whenever
// nothing happened. The listener is closed when it returns.
[[nodiscard]] CallbackOutcome await_oauth_callback_blocking(LoopbackListener listener, std::string expected_state,
                                                            platform::Clock& clock, platform::Sleeper& sleeper);

// The success page (naming the account when its e-mail is known) when `connected`, else an
// error page; closes the connection.
void answer_browser(CallbackOutcome& outcome, bool connected,
                    const std::optional<std::string>& account_email = std::nullopt);

}  // namespace tarnel::cloud::signin
