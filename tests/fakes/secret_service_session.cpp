/*
 * Gives tests a D-Bus session of their own with a secret service on it, kept in a temporary home.
 * The constructor forks a script under dbus-run-session and waits up to 20 s for the bus address;
 * it leaves either address_ or a reason in failure_. use_in_this_process then points the whole
 * test process at that bus, and the destructor ends the session.
 */
#include "fakes/secret_service_session.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnel::testing {

namespace {

// Unlocks (creating) the login keyring, waits until the service owns its bus name, then
// prints the bus address and stays until killed.
constexpr const char* kScript =
    "printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 3\n"
    "i=0\n"
    "until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
    "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; do\n"
    "  i=$((i+1)); [ $i -gt 200 ] && exit 4; sleep 0.05\n"
    "done\n"
    "echo \"$DBUS_SESSION_BUS_ADDRESS\"\n"
    "exec sleep 100000\n";

}  // namespace

SecretServiceSession::SecretServiceSession() {
    int out[2];
    if (::pipe(out) != 0) {
        failure_ = "pipe failed";
        return;
    }
    pid_ = ::fork();
    // The child leads a process group of its own, so that the destructor can signal the bus, the
    // shell and what they started together through -pid_.
    if (pid_ == 0) {
        ::setpgid(0, 0);
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::setenv("HOME", keyring_home_.path().c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", keyring_home_.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (keyring_home_.path() / "share").c_str(), 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::execlp("dbus-run-session", "dbus-run-session", "--", "sh", "-c", kScript, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    if (pid_ < 0) {
        ::close(out[0]);
        failure_ = "fork failed";
        return;
    }
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The script prints the address after the service owns its name, so a complete line also means
    // that the service is ready.
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buffer[512];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    const auto line_end = text.find('\n');
    if (line_end == std::string::npos || line_end == 0) {
        int status = 0;
        // The status tells where the script stopped: 3 for the unlocking, 4 when the name had no
        // owner after 200 pauses of 0.05 s (10 s, within the limit here), 127 when
        // dbus-run-session could not be started.
        const bool ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
        failure_ = ended ? "the session ended with status " + std::to_string(WEXITSTATUS(status))
                         : "no bus address within 20 s";
        return;
    }
    address_ = text.substr(0, line_end);
}

SecretServiceSession::~SecretServiceSession() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

void SecretServiceSession::use_in_this_process() const {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

}  // namespace tarnel::testing
