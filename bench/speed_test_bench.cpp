// The Drive speed test against curl on the same fake Google server on loopback: our single-file
// upload rate against one curl PUT of as many bytes, our download rate against curl reading the
// same file, and how much the process's peak memory grows during a whole test (the test data is
// one 16 MiB buffer whatever the size). Runs are interleaved; the medians are printed.
// Exits 1 when a rate is below 0.8 of curl's or the memory grows by more than 64 MiB.
// Usage: speed_test_bench [FOLDER] [RUNS] [MIB]; FOLDER should be tmpfs (default /dev/shm).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "drive/credentials.hpp"
#include "drive/upload.hpp"
#include "cloud/speedtest/run.hpp"
#include "db/database.hpp"
#include "drive_bench.hpp"
#include "fakes/fake_google.hpp"
#include "fakes/memory_key_store.hpp"
#include "fakes/test_app.hpp"

// Each pass of main's loop runs the program's own speed test, then sends the payload file with
// curl into an upload session opened for it, then has curl download the first file the speed test
// left on the server. The order matters: the ids in created come from the speed test, and the
// files are deleted only at the end of the pass. Every pass adds one value to each vector of rates
// and memory growth, and the medians are judged after the loop. A failed transfer ends the program
// with status 1, a failed setup with 2.
extern char** environ;

using namespace tarnel;
using bench::kInstance;
using bench::kToken;
namespace fs = std::filesystem;

namespace {

constexpr double kRateGoal = 0.8;
// The default payload of 512 MiB is eight times this limit, so a test that held it all in memory
// would show.
constexpr double kMemoryGoalMiB = 64;

// Writes whole blocks of 1 MiB (131,072 words of 8 bytes), so a size that is not a multiple of
// that would be rounded up; main passes whole MiB. The fixed seed gives the same bytes each time.
void write_random_file(const fs::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 rng(7);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uint64_t written = 0; written < size; written += block.size() * 8) {
        for (auto& word : block) word = rng();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes args by value because argv points into its strings, which must stay alive and writable
// until the spawn. True only for a normal exit with code 0; with --fail, an HTTP error status also
// makes curl exit nonzero.
bool run_curl(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// kB of a /proc/self/status field.
long status_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    // The colon makes the whole name match, and atol skips the blanks after it and stops at the
    // unit: "VmRSS:    2048 kB" gives 2048. A field that is not found gives 0.
    while (std::getline(in, line))
        if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
    return 0;
}

// Lets VmHWM start again from the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// With an even count this is the upper of the two middle values: of four, the third smallest. The
// list must not be empty, which main ensures by making at least one run.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::path("/dev/shm");
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    // A size below 16, or text that atoi reads as 0, becomes 16 MiB.
    const std::uint64_t size = (argc > 3 ? std::max(16, std::atoi(argv[3])) : 512) * 1024ull * 1024;
    const fs::path work = folder / ("quorvel-speedtest-bench-" + std::to_string(::getpid()));
    fs::create_directories(work);
    const fs::path file = work / "payload.bin";
    write_random_file(file, size);

    // The inner block destroys the server, client and database before the work folder that holds
    // the database file is removed.
    int status = 0;
    {
        auto bench = bench::open_drive_bench(work);
        if (!bench) return 2;
        auto& [google, test, database, client] = *bench;

        std::vector<double> up_ours, up_curl, down_ours, down_curl, grown;
        const double mib = static_cast<double>(size) / (1024.0 * 1024.0);
        for (int run = 0; run < runs; ++run) {
            std::vector<std::string> created;
            // The peak must be reset before the resident size is read; otherwise an earlier pass's
            // higher peak would count as growth of this one.
            reset_peak();
            const long before = status_kib("VmRSS");
            auto result = cloud::speedtest::run_speed_test(test.app, *client, {kInstance, 16, true},
                                                           std::make_shared<jobs::CancelFlag>(), created,
                                                           {.test_bytes = size});
            grown.push_back(static_cast<double>(status_kib("VmHWM") - before) / 1024.0);
            // The curl download below needs created.front(), so a test that left no file counts as
            // a failure too.
            if (!result || created.empty()) {
                std::fprintf(stderr, "speed test failed: %s\n", result ? "no file" : result.error().display().c_str());
                return 1;
            }
            up_ours.push_back(result->single_stream_bytes_per_sec / (1024.0 * 1024.0));
            down_ours.push_back(*result->download_bytes_per_sec / (1024.0 * 1024.0));

            // The session is opened before the clock starts, so curl's time covers only its own
            // process and the PUT.
            auto session = drive::start_upload_session(*client, kInstance, Json{{"name", "curl.bin"}},
                                                               "application/octet-stream", size, nullptr);
            if (!session) {
                std::fprintf(stderr, "session failed: %s\n", session.error().display().c_str());
                return 1;
            }
            auto start = std::chrono::steady_clock::now();
            // The last byte position is inclusive: for 16 MiB the header reads "bytes
            // 0-16777215/16777216".
            const std::string range = "Content-Range: bytes 0-" + std::to_string(size - 1) + "/" + std::to_string(size);
            // The empty "Expect:" stops curl from sending that header and waiting for a 100
            // Continue before the body.
            if (!run_curl({"curl", "-sS", "--fail", "-o", "/dev/null", "-H", range, "-H", "Expect:", "-T",
                           file.string(), *session})) {
                std::fprintf(stderr, "curl upload failed\n");
                return 1;
            }
            up_curl.push_back(mib / seconds_since(start));

            start = std::chrono::steady_clock::now();
            if (!run_curl({"curl", "-sS", "--fail", "-o", "/dev/null", "-H", "Authorization: Bearer " + kToken,
                           google.base_url() + "/drive/v3/files/" + created.front() + "?alt=media&supportsAllDrives=true"})) {
                std::fprintf(stderr, "curl download failed\n");
                return 1;
            }
            down_curl.push_back(mib / seconds_since(start));
            for (const auto& id : created) drive::delete_drive_file(*client, kInstance, id);
            // The file curl uploaded is not in created, so whatever the server still lists is
            // deleted as well, and the next pass starts without it.
            for (const auto& f : google.files()) drive::delete_drive_file(*client, kInstance, f.id);
        }

        // These are ratios of rates, so above 1 means ours is faster; 800 against 1000 MiB/s gives
        // 0.80, which still meets the goal.
        const double up_ratio = median(up_ours) / median(up_curl);
        const double down_ratio = median(down_ours) / median(down_curl);
        const double memory = median(grown);
        std::printf("speed test, %.0f MiB on loopback, median of %d runs\n", mib, runs);
        std::printf("%-22s %10s  %10s  %6s  %s\n", "", "ours MiB/s", "curl MiB/s", "ratio", "result");
        std::printf("%-22s %10.1f  %10.1f  %6.2f  %s\n", "single-file upload", median(up_ours), median(up_curl),
                    up_ratio, up_ratio >= kRateGoal ? "ok" : "below goal (>= 0.80)");
        std::printf("%-22s %10.1f  %10.1f  %6.2f  %s\n", "download", median(down_ours), median(down_curl), down_ratio,
                    down_ratio >= kRateGoal ? "ok" : "below goal (>= 0.80)");
        std::printf("%-22s %10.1f MiB peak growth for the whole test (goal <= %.0f MiB)  %s\n", "memory", memory,
                    kMemoryGoalMiB, memory <= kMemoryGoalMiB ? "ok" : "above goal");
        if (up_ratio < kRateGoal || down_ratio < kRateGoal || memory > kMemoryGoalMiB) status = 1;
    }
    fs::remove_all(work);
    return status;
}
