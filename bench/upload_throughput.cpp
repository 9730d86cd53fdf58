// Drive upload throughput against curl, both sending the same 512 MiB file to the same fake
// Google server on loopback: ours through upload_file_to_drive (resumable session, 16 MiB chunks,
// MD5 on the blocking pool), curl as one PUT of the whole file to a session of its own.
// Prints both rates and the ratio; exits 1 when the ratio is below the goal of 0.8 or when the
// stored file's MD5 differs from the local one.
// Usage: upload_throughput [FOLDER] [RUNS]; FOLDER should be tmpfs (default /dev/shm).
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

#include "drive/credentials.hpp"
#include "drive/upload.hpp"
#include "db/database.hpp"
#include "drive_bench.hpp"
#include "fakes/fake_google.hpp"
#include "fakes/memory_key_store.hpp"
#include "fakes/test_app.hpp"

extern char** environ;

using namespace tarnel;
using bench::kInstance;
using bench::kToken;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kSize = 512ull * 1024 * 1024;
constexpr double kGoal = 0.8;

void write_random_file(const fs::path& path) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uint64_t written = 0; written < kSize; written += block.size() * 8) {
        for (auto& word : block) word = rng();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One PUT of the whole file with curl; false when curl fails or Drive does not finish the file.
bool curl_put(const std::string& session_uri, const fs::path& file) {
    const std::string range = "Content-Range: bytes 0-" + std::to_string(kSize - 1) + "/" + std::to_string(kSize);
    std::vector<std::string> args = {"curl", "-sS", "--fail", "-o", "/dev/null", "-H", range, "-H", "Expect:",
                                     "-T", file.string(), session_uri};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::path("/dev/shm");
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const fs::path work = folder / ("quorvel-upload-bench-" + std::to_string(::getpid()));
    fs::create_directories(work);
    const fs::path file = work / "A001.MOV";
    write_random_file(file);

    int status = 0;
    {
        auto bench = bench::open_drive_bench(work);
        if (!bench) return 2;
        auto& [google, test, database, client] = *bench;

        auto batch = std::make_shared<jobs::BatchProgress>("bench", kSize, 1);
        auto progress = std::make_shared<jobs::JobProgress>("job", file.filename().string(), batch, database);
        const jobs::JobProgressReporter reporter(test.app, progress, std::make_shared<jobs::CancelFlag>(),
                                                     std::make_shared<jobs::TransferControl>(), "job",
                                                     std::string(jobs::kLabelUploading));
        const jobs::ProgressCallback counted = [](std::int64_t) {};

        double ours = 1e300, theirs = 1e300;
        std::string md5;
        for (int run = 0; run < runs; ++run) {
            auto start = std::chrono::steady_clock::now();
            auto uploaded = drive::upload_file_to_drive(test.runtime, *client, kInstance, file.string(), {},
                                                                "folder-1", file.filename().string(), reporter, counted);
            const double took = seconds_since(start);
            if (!uploaded) {
                std::fprintf(stderr, "upload failed: %s\n", uploaded.error().display().c_str());
                return 1;
            }
            if (uploaded->local_md5 != google.files().back().md5) status = 1;
            md5 = uploaded->local_md5;
            ours = std::min(ours, took);

            auto session = drive::start_upload_session(
                *client, kInstance, Json{{"name", "curl.MOV"}, {"parents", Json::array({"folder-1"})}},
                "video/quicktime", kSize, nullptr);
            if (!session) {
                std::fprintf(stderr, "session failed: %s\n", session.error().display().c_str());
                return 1;
            }
            start = std::chrono::steady_clock::now();
            if (!curl_put(*session, file)) {
                std::fprintf(stderr, "curl failed\n");
                return 1;
            }
            theirs = std::min(theirs, seconds_since(start));
            if (google.files().back().md5 != md5) status = 1;
        }
        const double mib = static_cast<double>(kSize) / (1024.0 * 1024.0);
        const double ratio = theirs / ours;
        const bool ok = status == 0 && ratio >= kGoal;
        std::printf("%-28s %10s  %10s  %6s  %s\n", "upload 512 MiB (loopback)", "ours MiB/s", "curl MiB/s", "ratio",
                    "result");
        std::printf("%-28s %10.1f  %10.1f  %6.2f  %s\n", "", mib / ours, mib / theirs, ratio,
                    status != 0 ? "MD5 DIFFERS" : ok ? "ok" : "below goal (>= 0.80)");
        if (!ok) status = 1;
    }
    fs::remove_all(work);
    return status;
}
