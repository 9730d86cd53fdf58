/*
 * Runs a program as a child process and collects its output through two pipes. The constructor
 * forks and keeps the read ends; both wait methods drive pump, which polls the pipes and appends
 * to out_ and err_, so output arrives there only while a wait runs. status_ is filled once the
 * child has been reaped, and it tells the destructor whether there is still a process to kill.
 */
#include "fakes/app_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarnel::testing {

namespace {

std::vector<std::string> child_environment(const std::filesystem::path& home,
                                           const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        const auto eq = text.find('=');
        // Only the first equals sign splits an entry: "A=b=c" gives the name A and the value
        // "b=c".
        if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
    }
    env.erase("DISPLAY");
    env.erase("WAYLAND_DISPLAY");
    env["HOME"] = home.string();
    env["TARNEL_SHELL"] = "headless";
    env["TARNEL_BRIDGE_PORT"] = "0";
    // The extra entries come last, so a test can override HOME or put DISPLAY back; the map keeps
    // each name once.
    for (const auto& [key, value] : extra) env[key] = value;
    std::vector<std::string> flat;
    for (const auto& [key, value] : env) flat.push_back(key + "=" + value);
    return flat;
}

}  // namespace

AppProcess::AppProcess(const std::filesystem::path& binary_path, const std::filesystem::path& home,
                       const std::map<std::string, std::string>& extra_env) {
    int out_pipe[2];
    int err_pipe[2];
    // With O_CLOEXEC the original pipe ends vanish at execve, while the copies made by dup2 do not
    // carry the flag and stay open as standard output and error.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // The strings are built before the fork, because allocating in the child could deadlock on a
    // heap lock held by another thread. envp points into env, so env must stay unchanged until
    // execve.
    const auto env = child_environment(home, extra_env);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const char* binary = binary_path.c_str();
    char* argv[] = {const_cast<char*>(binary), nullptr};

    // The child enters home before execve, so a relative binary path is resolved from there. A
    // failed execve ends in _exit(127), which skips the exit handlers copied from the test
    // process.
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        ::chdir(home.c_str());
        ::execve(binary, argv, envp.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // With the write ends closed in this process, read can report end of file once the child's
    // side is closed; an open copy here would prevent that.
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
}

AppProcess::~AppProcess() {
    // A reaped pid may belong to another process by now, so the kill is limited to a child without
    // a recorded status; waitpid then leaves no zombie.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
}

bool AppProcess::pump(std::chrono::milliseconds timeout) {
    std::vector<pollfd> fds;
    if (out_fd_ >= 0) fds.push_back({out_fd_, POLLIN, 0});
    if (err_fd_ >= 0) fds.push_back({err_fd_, POLLIN, 0});
    if (fds.empty()) return false;
    // A time-out or an interrupted poll answers true, since the pipes are still open.
    if (::poll(fds.data(), fds.size(), static_cast<int>(timeout.count())) <= 0) return true;
    for (const auto& p : fds) {
        // A closed pipe can report POLLHUP without POLLIN; it must still be read to get the 0 that
        // closes the descriptor below.
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[4096];
        const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
        int& fd = p.fd == out_fd_ ? out_fd_ : err_fd_;
        std::string& sink = p.fd == out_fd_ ? out_ : err_;
        if (n > 0) {
            sink.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            ::close(fd);
            fd = -1;
        }
    }
    return true;
}

std::optional<std::string> AppProcess::wait_for_ui_url(std::chrono::milliseconds timeout) {
    constexpr std::string_view kPrefix = "Quorvel UI: ";
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // The line may arrive in pieces, so the whole text is searched again each round and a URL
        // is returned only once its newline is there.
        if (const auto at = out_.find(kPrefix); at != std::string::npos) {
            const auto end = out_.find('\n', at);
            if (end != std::string::npos) return out_.substr(at + kPrefix.size(), end - at - kPrefix.size());
        }
        if (!pump(std::chrono::milliseconds(50)) && out_fd_ < 0) return std::nullopt;
    }
    return std::nullopt;
}

std::optional<int> AppProcess::wait_for_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
        // Reading while waiting keeps the child from blocking on a full pipe and never ending.
        pump(std::chrono::milliseconds(50));
        int status = 0;
        // waitpid answers 0 while the child runs. A child killed by signal 9 gives 128 + 9 = 137.
        if (::waitpid(pid_, &status, WNOHANG) == pid_)
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Output can remain in the pipes after the child has ended, so they are read until both are
    // closed.
    if (status_)
        while (pump(std::chrono::milliseconds(50)) && (out_fd_ >= 0 || err_fd_ >= 0)) {}
    return status_;
}

}  // namespace tarnel::testing
