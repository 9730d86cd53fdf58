// FileHasher against the standard tool of each algorithm on the same file: ours reads the file
// in the 4 MiB chunks the copy uses and feeds them to a FileHasher, the tool (xxhsum -H1,
// sha256sum, md5sum) reads and hashes it as a process of its own. The two run interleaved,
// alternating which goes first; one line per algorithm gives both hashes, the median wall time
// with its range, and the ratios ours / tool of the wall time and of the median processor time
// in the program (the hashing) and in the kernel (the reads, which the chunk size sets).
// Two more XXH64 lines show where a gap lies: the library's own XXH64 fed the same 4 MiB reads
// without FileHasher (what any hasher gets from the copy's chunks), and FileHasher fed 64 KiB
// reads, the size xxhsum reads. They are not goals.
// Usage: hasher_throughput FILE [RUNS]. Exits 1 when a hash differs from the tool's.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "fileio/hasher.hpp"

extern char** environ;

using tarnel::fileio::FileHasher;
using tarnel::fileio::HashAlgorithm;

namespace {

struct Run {
    double wall = 0;   // seconds
    double user = 0;   // seconds of processor time in the program
    double system = 0; // seconds of processor time in the kernel, for it (its reads)
    std::string hex;
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }


double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// How our side reads and hashes: through FileHasher, or with the library's XXH64 alone.
enum class Hashing { FileHasher, LibraryXxh64 };

Run ours(const char* path, HashAlgorithm algorithm, Hashing hashing, std::span<std::byte> chunk) {
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const double start = now();
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(path);
        std::exit(2);
    }
    FileHasher hasher(algorithm);
    XXH64_state_t library{};
    XXH64_reset(&library, 0);
    while (true) {
        const ssize_t n = read(fd, chunk.data(), chunk.size());
        if (n < 0) {
            std::perror("read");
            std::exit(2);
        }
        if (n == 0) break;
        if (hashing == Hashing::FileHasher) hasher.update(chunk.first(static_cast<std::size_t>(n)));
        else XXH64_update(&library, chunk.data(), static_cast<std::size_t>(n));
    }
    close(fd);
    Run run;
    if (hashing == Hashing::FileHasher) {
        run.hex = std::move(hasher).finalize_hex();
    } else {
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(XXH64_digest(&library)));
        run.hex = hex;
    }
    run.wall = now() - start;
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    run.user = seconds(after.ru_utime) - seconds(before.ru_utime);
    run.system = seconds(after.ru_stime) - seconds(before.ru_stime);
    return run;
}

Run tool(const std::vector<std::string>& command, const char* path) {
    std::vector<char*> argv;
    for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(const_cast<char*>(path));
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) std::exit(2);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const double start = now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[0]);
        std::exit(2);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Run run;
    run.wall = now() - start;
    run.user = seconds(usage.ru_utime);
    run.system = seconds(usage.ru_stime);
    run.hex = text.substr(0, text.find(' '));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", argv[0]);
        std::exit(2);
    }
    return run;
}

double median(std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    return xs[xs.size() / 2];
}

std::vector<double> field(const std::vector<Run>& runs, double Run::*member) {
    std::vector<double> xs;
    for (const Run& r : runs) xs.push_back(r.*member);
    return xs;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [RUNS]\n", argv[0]);
        return 2;
    }
    const char* path = argv[1];
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    std::vector<std::byte> buffer(4 * 1024 * 1024);
    const std::span<std::byte> chunk(buffer);
    const std::span<std::byte> tool_sized = chunk.first(64 * 1024);

    struct Peer {
        std::string label;
        HashAlgorithm algorithm;
        Hashing hashing;
        std::span<std::byte> reads;
        std::vector<std::string> command;
    };
    const std::vector<std::string> xxhsum = {"xxhsum", "-H1"};
    const Peer peers[] = {{"XXH64", HashAlgorithm::Xxh64, Hashing::FileHasher, chunk, xxhsum},
                          {"SHA256", HashAlgorithm::Sha256, Hashing::FileHasher, chunk, {"sha256sum"}},
                          {"MD5", HashAlgorithm::Md5, Hashing::FileHasher, chunk, {"md5sum"}},
                          {"lib-4MiB", HashAlgorithm::Xxh64, Hashing::LibraryXxh64, chunk, xxhsum},
                          {"64KiB", HashAlgorithm::Xxh64, Hashing::FileHasher, tool_sized, xxhsum}};
    int status = 0;
    std::printf("%-8s %-12s %26s %26s %11s %11s %11s %10s\n", "hash", "tool", "ours wall s (min-max)",
                "tool wall s (min-max)", "wall ratio", "user ratio", "sys ratio", "result");
    for (const Peer& peer : peers) {
        std::vector<Run> a;
        std::vector<Run> b;
        for (int i = 0; i < runs; ++i) {
            if (i % 2 == 0) {
                a.push_back(ours(path, peer.algorithm, peer.hashing, peer.reads));
                b.push_back(tool(peer.command, path));
            } else {
                b.push_back(tool(peer.command, path));
                a.push_back(ours(path, peer.algorithm, peer.hashing, peer.reads));
            }
        }
        const auto wa = field(a, &Run::wall);
        const auto wb = field(b, &Run::wall);
        const double ratio = median(wa) / median(wb);
        const double user_ratio = median(field(a, &Run::user)) / median(field(b, &Run::user));
        const double system_ratio = median(field(a, &Run::system)) / median(field(b, &Run::system));
        const bool same = a.front().hex == b.front().hex;
        if (!same) status = 1;
        char ours_text[64];
        char tool_text[64];
        std::snprintf(ours_text, sizeof ours_text, "%.3f (%.3f-%.3f)", median(wa), *std::min_element(wa.begin(), wa.end()),
                      *std::max_element(wa.begin(), wa.end()));
        std::snprintf(tool_text, sizeof tool_text, "%.3f (%.3f-%.3f)", median(wb), *std::min_element(wb.begin(), wb.end()),
                      *std::max_element(wb.begin(), wb.end()));
        std::string tool_name = peer.command.front();
        std::printf("%-8s %-12s %26s %26s %11.2f %11.2f %11.2f %10s\n", peer.label.c_str(), tool_name.c_str(), ours_text,
                    tool_text, ratio, user_ratio, system_ratio, same ? "same hash" : "HASH DIFFERS");
        if (!same) std::printf("        ours %s, tool %s\n", a.front().hex.c_str(), b.front().hex.c_str());
        std::fflush(stdout);
    }
    return status;
}
