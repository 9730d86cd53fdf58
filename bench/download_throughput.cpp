// Drive download throughput against curl, both fetching the same 512 MiB file from the same fake
// Google server on loopback into the same folder: ours through download_drive_file (".part",
// MD5 while writing, the flush to the device, the MD5 check and the rename), curl as `curl -o`
// of the same address with the same token. curl's figure has no flush; the flush of its file
// (fsync, as `sync FILE` does it) is timed apart and shown as a second, durable figure. Runs
// alternate, each side going first in every other run; prints each run, the medians and their
// ratios, and exits 1 when the ratio to `curl -o` is below the goal of 0.8 or a downloaded file
// differs.
// Usage: download_throughput [FOLDER] [RUNS]; FOLDER on tmpfs (default /dev/shm) leaves the
// flushes with nothing to write; a folder on a disk times the device as well.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include "drive/credentials.hpp"
#include "drive/download.hpp"
#include "db/database.hpp"
#include "drive_bench.hpp"
#include "fakes/fake_google.hpp"
#include "fakes/memory_key_store.hpp"
#include "fakes/test_app.hpp"
#include "fileio/hasher.hpp"

extern char** environ;

using namespace tarnel;
using bench::kInstance;
using bench::kToken;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kSize = 512ull * 1024 * 1024;
constexpr double kGoal = 0.8;
const std::string kFileId = "bench-file";

std::string random_content() {
    std::string bytes(kSize, '\0');
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const std::uint64_t word = rng();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string md5_file(const fs::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return {};
    fileio::FileHasher hasher(fileio::HashAlgorithm::Md5);
    std::vector<char> block(1 << 20);
    while (const std::size_t n = std::fread(block.data(), 1, block.size(), file)) hasher.update(std::string_view(block.data(), n));
    std::fclose(file);
    return std::move(hasher).finalize_hex();
}

bool run_tool(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool curl_get(const std::string& url, const fs::path& out) {
    return run_tool({"curl", "-sS", "--fail", "-o", out.string(), "-H", "Authorization: Bearer " + kToken, url});
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::path("/dev/shm");
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const fs::path work = folder / ("quorvel-download-bench-" + std::to_string(::getpid()));
    fs::create_directories(work);

    int status = 0;
    {
        auto bench = bench::open_drive_bench(work);
        if (!bench) return 2;
        auto& [google, test, database, client] = *bench;
        std::string md5;
        {
            const std::string content = random_content();
            fileio::FileHasher hasher(fileio::HashAlgorithm::Md5);
            hasher.update(content);
            md5 = std::move(hasher).finalize_hex();
            google.set_media(kFileId, content);
        }

        auto batch = std::make_shared<jobs::BatchProgress>("bench", kSize, 1);
        auto progress = std::make_shared<jobs::JobProgress>("job", "A001.MOV", batch, database);
        const jobs::JobProgressReporter reporter(test.app, progress, std::make_shared<jobs::CancelFlag>(),
                                                     std::make_shared<jobs::TransferControl>(), "job",
                                                     std::string(jobs::kLabelDownloading));
        // The job's own progress path, throttled row writes and events included.
        const jobs::ProgressCallback counted = [&](std::int64_t delta) {
            jobs::report_job_progress(*progress, test.app, delta, jobs::kLabelDownloading);
        };
        const std::string url = google.base_url() + "/drive/v3/files/" + kFileId + "?alt=media&supportsAllDrives=true";

        std::vector<double> ours, theirs, theirs_flushed;
        const auto run_ours = [&]() -> bool {
            const fs::path mine = work / "ours.MOV";
            const auto start = std::chrono::steady_clock::now();
            auto downloaded = drive::download_drive_file(*client, kInstance, kFileId, mine.string(), md5, kSize,
                                                                 counted, reporter);
            ours.push_back(seconds_since(start));
            if (!downloaded) {
                std::fprintf(stderr, "download failed: %s\n", downloaded.error().display().c_str());
                return false;
            }
            if (downloaded->md5 != md5 || fs::file_size(mine) != kSize) status = 1;
            fs::remove(mine);
            return true;
        };
        const auto run_curl = [&](bool check) -> bool {
            const fs::path curls = work / "curl.MOV";
            const auto start = std::chrono::steady_clock::now();
            if (!curl_get(url, curls)) {
                std::fprintf(stderr, "curl failed\n");
                return false;
            }
            theirs.push_back(seconds_since(start));
            if (!run_tool({"sync", curls.string()})) {
                std::fprintf(stderr, "sync failed\n");
                return false;
            }
            theirs_flushed.push_back(seconds_since(start));
            if (check && md5_file(curls) != md5) status = 1;
            fs::remove(curls);
            return true;
        };
        // The server's first pass over its content is slow on some virtual machines; an untimed
        // fetch takes it, so that it is charged to neither side.
        if (!run_curl(true)) return 1;
        theirs.clear();
        theirs_flushed.clear();
        // Which one goes first alternates, so that neither always meets the pages the other freed.
        for (int run = 0; run < runs; ++run) {
            const bool ours_first = run % 2 == 0;
            if (ours_first ? !run_ours() : !run_curl(false)) return 1;
            if (ours_first ? !run_curl(false) : !run_ours()) return 1;
            std::fprintf(stderr, "run %d (%s first): ours %.2f s, curl -o %.2f s, curl -o + fsync %.2f s\n", run + 1,
                         ours_first ? "ours" : "curl", ours.back(), theirs.back(), theirs_flushed.back());
        }
        // Both sides hash or copy on the processor, so a machine with no processor to spare
        // measures processor time more than the download; the load says which it was.
        if (std::FILE* load = std::fopen("/proc/loadavg", "r")) {
            double one_minute = 0;
            if (std::fscanf(load, "%lf", &one_minute) == 1)
                std::fprintf(stderr, "load average %.1f on %ld processors\n", one_minute, ::sysconf(_SC_NPROCESSORS_ONLN));
            std::fclose(load);
        }
        const double mib = static_cast<double>(kSize) / (1024.0 * 1024.0);
        const double ratio = median(theirs) / median(ours);
        const double flushed_ratio = median(theirs_flushed) / median(ours);
        const bool ok = status == 0 && ratio >= kGoal;
        std::printf("%-30s %10s  %10s  %6s  %14s  %6s  %s\n", "download 512 MiB (loopback)", "ours MiB/s", "curl MiB/s",
                    "ratio", "curl+fsync MiB/s", "ratio", "result");
        std::printf("%-30s %10.1f  %10.1f  %6.2f  %14.1f  %6.2f  %s\n", "", mib / median(ours), mib / median(theirs),
                    ratio, mib / median(theirs_flushed), flushed_ratio,
                    status != 0 ? "CONTENT DIFFERS" : ok ? "ok" : "below goal (>= 0.80)");
        if (!ok) status = 1;
    }
    fs::remove_all(work);
    return status;
}
