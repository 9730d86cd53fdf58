#include "platform/child_process.hpp"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <set>
#include <thread>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/unique_fd.hpp"

extern char** environ;

namespace tarnel::platform {

namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
    UniqueFd read;
    UniqueFd write;
    [[nodiscard]] bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read.reset(fds[0]);
        write.reset(fds[1]);
        return true;
    }
};

class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// The process groups of the tools being waited for. The program ends them when it quits:
// each runs in a group of its own, so nothing else would, and a tool stuck on a bad file would
// live on under init. A signal on the death of the parent cannot serve here, because it fires
// when the spawning thread ends, and the pools' threads end whenever they fall idle.
class LiveChildren {
public:
    static LiveChildren& instance() {
        static auto* children = new LiveChildren();   // used up to the last moment of the process
        return *children;
    }
    // Held from before a tool is started until it is recorded, so that a quit in between still
    // finds it.
    [[nodiscard]] std::unique_lock<std::mutex> hold() { return std::unique_lock(mutex_); }
    void add(pid_t pid, const std::unique_lock<std::mutex>&) { groups_.insert(pid); }
    void remove(pid_t pid) {
        std::lock_guard lock(mutex_);
        groups_.erase(pid);
    }
    void end_all() {
        std::lock_guard lock(mutex_);
        for (pid_t group : groups_) {
            ::kill(-group, SIGKILL);
            ::kill(group, SIGKILL);
        }
    }

private:
    std::mutex mutex_;
    std::set<pid_t> groups_;
};

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return status;
}

// Reads both pipes until they close or the deadline passes; false on time-out.
bool drain(Pipe& out, Pipe& err, ProcessOutcome& outcome, std::optional<Clock::time_point> deadline) {
    char buffer[16384];
    while (out.read || err.read) {
        pollfd fds[2];
        nfds_t count = 0;
        Pipe* owners[2];
        std::string* sinks[2];
        if (out.read) { fds[count] = {out.read.get(), POLLIN, 0}; owners[count] = &out; sinks[count++] = &outcome.standard_output; }
        if (err.read) { fds[count] = {err.read.get(), POLLIN, 0}; owners[count] = &err; sinks[count++] = &outcome.standard_error; }
        int wait_ms = -1;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return false;
            wait_ms = static_cast<int>(std::min<long long>(left, 1000 * 60 * 60));
        }
        const int ready = ::poll(fds, count, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return true;
        }
        if (ready == 0) continue;
        for (nfds_t i = 0; i < count; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) sinks[i]->append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR) owners[i]->read.reset();
        }
    }
    return true;
}

// Waits for the exit (polling, so the time-out still holds when the streams are inherited).
std::optional<int> wait_until(pid_t pid, std::optional<Clock::time_point> deadline) {
    if (!deadline) return wait_for(pid);
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0 && errno != EINTR) return 0;
        if (Clock::now() >= *deadline) return std::nullopt;
        ::usleep(10'000);
    }
}

// The environment without the bridge's token and the Google settings: a tool has no business
// calling the program's pages, and one that parses hostile media must find no client secret.
bool is_programs_secret(std::string_view entry) {
    static constexpr std::string_view kWithheld[] = {
        "TARNEL_BRIDGE_TOKEN=", "DEFAULT_GOOGLE_", "TARNEL_OAUTH_", "TARNEL_DRIVE_API_BASE=",
        "TARNEL_CLOUD_CONSOLE_URL=", "TARNEL_THUMBNAIL_HOSTS="};
    for (const auto prefix : kWithheld)
        if (entry.starts_with(prefix)) return true;
    return false;
}

std::vector<char*> child_environment() {
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (!is_programs_secret(*e)) env.push_back(*e);
    env.push_back(nullptr);
    return env;
}

}  // namespace

void end_child_processes() { LiveChildren::instance().end_all(); }

Result<ProcessOutcome> run_process(const ProcessOptions& options) {
    if (options.argv.empty()) return fail_runtime(os_error_text(EINVAL));
    std::vector<char*> argv;
    for (const auto& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    SpawnSetup setup;
    Pipe out, err;
    if (!options.wait) {
        posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    } else if (options.capture_output) {
        if (!out.open() || !err.open()) return fail_runtime(os_error_text(errno));
        posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), 1);
        posix_spawn_file_actions_adddup2(&setup.actions, err.write.get(), 2);
    }
    // No descriptor of ours (sockets, the database) leaks into the tool.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    // Its own process group, so a time-out kills whatever the tool started as well.
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);

    std::unique_lock<std::mutex> recording;
    if (options.wait && options.ends_with_program) recording = LiveChildren::instance().hold();
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), child_environment().data());
    if (spawned != 0) return fail_runtime(os_error_text(spawned));
    if (!options.wait) {
        // No zombie is left behind, however long the tool runs.
        std::thread([pid] { wait_for(pid); }).detach();
        return ProcessOutcome{};
    }
    if (recording) {
        LiveChildren::instance().add(pid, recording);
        recording.unlock();
    }
    // Our write ends go before the reads, or the pipes never reach their end.
    out.write.reset();
    err.write.reset();

    std::optional<Clock::time_point> deadline;
    if (options.timeout) deadline = Clock::now() + *options.timeout;

    ProcessOutcome outcome;
    bool in_time = true;
    if (options.capture_output) in_time = drain(out, err, outcome, deadline);
    std::optional<int> status;
    if (in_time) status = wait_until(pid, deadline);
    if (!status) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        outcome.timed_out = true;
        // A tool stuck in a read of a dying card dies only when the read returns: it is
        // collected in the background, so its caller is free at the time-out.
        status = wait_until(pid, Clock::now() + kReapGrace);
        if (!status) {
            outcome.signal = SIGKILL;
            std::thread([pid, tracked = options.ends_with_program] {
                wait_for(pid);
                if (tracked) LiveChildren::instance().remove(pid);
            }).detach();
            return outcome;
        }
    }
    if (options.ends_with_program) LiveChildren::instance().remove(pid);
    if (WIFEXITED(*status)) outcome.exit_code = WEXITSTATUS(*status);
    else if (WIFSIGNALED(*status)) outcome.signal = WTERMSIG(*status);
    return outcome;
}

}  // namespace tarnel::platform
