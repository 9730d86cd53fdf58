#pragma once
// A private Secret Service for integration tests: a D-Bus session of its own (dbus-run-session)
// with gnome-keyring-daemon unlocked in it, its keyrings under a temporary HOME. Nothing of the
// machine's own session is touched.
#include <optional>
#include <string>

#include <sys/types.h>

#include "fakes/temp_home.hpp"

namespace tarnel::testing {

class SecretServiceSession {
public:
    SecretServiceSession();
    SecretServiceSession(const SecretServiceSession&) = delete;
    SecretServiceSession& operator=(const SecretServiceSession&) = delete;
    // Ends the session; the keyring daemon leaves with its bus.
    ~SecretServiceSession();

    // Empty when the session could not be started; `failure()` says why.
    [[nodiscard]] const std::string& bus_address() const { return address_; }
    [[nodiscard]] const std::string& failure() const { return failure_; }
    // Points this process's libsecret at the session.
    void use_in_this_process() const;

private:
    TempHome keyring_home_{false};
    pid_t pid_ = -1;
    std::string address_;
    std::string failure_;
};

}  // namespace tarnel::testing
