// Scanning a generated tree of 50,000 files in 500 folders, warm cache: scan_volume's scan
// against `find -type f -printf '%s %T@\n'` over the same tree in the same run.
// Goal: the scan is no slower than find. Exit status 1 when it is.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "scanner/scanner.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFolders = 500;
constexpr int kFilesPerFolder = 100;
constexpr int kRuns = 7;

double median_ms(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

template <typename F>
double time_ms(F&& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void generate(const fs::path& root) {
    static const char* kExtensions[] = {"MP4", "JPG", "CR3", "WAV", "MOV"};
    for (int f = 0; f < kFolders; ++f) {
        const fs::path folder = root / ("shoot" + std::to_string(f / 50)) / ("card" + std::to_string(f));
        fs::create_directories(folder);
        for (int i = 0; i < kFilesPerFolder; ++i) {
            std::ofstream(folder / ("C" + std::to_string(f * kFilesPerFolder + i) + "." + kExtensions[i % 5]))
                << "frame" << i;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "quorvel-scan-bench";
    std::error_code ec;
    fs::remove_all(root, ec);
    generate(root);
    const std::string path = root.string();

    // Warm the cache: one run of each before measuring.
    const std::string find_command = "exec find '" + path + "' -type f -printf '%s %T@\\n' > /dev/null";
    auto run_find = [&] { (void)tarnel::platform::run_process({.argv = {"sh", "-c", find_command}}); };
    std::size_t files = 0;
    auto run_scan = [&] {
        // A stale entry makes every run walk again.
        tarnel::scanner::ScanCache::instance().store(path, Clock::time_point{}, {});
        auto result = tarnel::scanner::scan_directory(path);
        files = result ? result->files.size() : 0;
    };
    // The same walk without the 10,000-file cap, to see the cost of the whole tree.
    std::size_t walked = 0;
    auto run_full_walk = [&] {
        std::vector<tarnel::scanner::MediaFile> all;
        tarnel::scanner::VolumeMediaStats stats;
        tarnel::scanner::walk(path, tarnel::scanner::media_walk_options(tarnel::scanner::kFolderDepth), [&](const tarnel::scanner::WalkItem& item) {
            if (const auto* entry = std::get_if<tarnel::scanner::WalkEntry>(&item))
                tarnel::scanner::build_media_file(*entry, path, all, stats);
            return true;
        });
        walked = all.size();
    };
    run_find();
    run_scan();
    run_full_walk();

    std::vector<double> find_ms, scan_ms, walk_ms;
    for (int i = 0; i < kRuns; ++i) {
        find_ms.push_back(time_ms(run_find));
        scan_ms.push_back(time_ms(run_scan));
        walk_ms.push_back(time_ms(run_full_walk));
    }
    const double find_median = median_ms(find_ms);
    const double scan_median = median_ms(scan_ms);
    std::printf("tree: %d files in %d folders at %s\n", kFolders * kFilesPerFolder, kFolders, path.c_str());
    std::printf("find -type f -printf '%%s %%T@\\n': %8.2f ms (median of %d)\n", find_median, kRuns);
    std::printf("scan_volume scan (%zu files, capped at %zu): %8.2f ms (median of %d)\n", files,
                tarnel::scanner::kMaxFiles, scan_median, kRuns);
    std::printf("uncapped walk of the tree (%zu files):     %8.2f ms (median of %d)\n", walked,
                median_ms(walk_ms), kRuns);
    const bool ok = scan_median <= find_median;
    std::printf("scan/find: %.2f -> %s\n", scan_median / find_median, ok ? "PASS" : "FAIL");
    fs::remove_all(root, ec);
    return ok ? 0 : 1;
}
