#include "fakes/stopped_delivery.hpp"

#include <csignal>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarnel::testing {

StoppedDelivery::StoppedDelivery(const std::string& tool, const std::string& step, const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
    // The child's own database and temporary folders go under ours, since a killed child
    // removes nothing.
    const std::string tmpdir = "TMPDIR=" + scratch_.path().string();
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("TMPDIR=")) env.push_back(*e);
    env.push_back(const_cast<char*>(tmpdir.c_str()));
    env.push_back(nullptr);
    const std::string from_arg = from.string(), to_arg = to.string();
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::execle(tool.c_str(), tool.c_str(), step.c_str(), from_arg.c_str(), to_arg.c_str(), nullptr, env.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // Blocks until the child reaches the step or ends: a state, not a time.
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') step_ += c;
    ::close(out[0]);
}

StoppedDelivery::~StoppedDelivery() { (void)kill(); }

bool StoppedDelivery::kill() {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGKILL);
    int status = 0;
    const bool waited = ::waitpid(pid_, &status, 0) == pid_;
    pid_ = 0;
    return waited && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace tarnel::testing
