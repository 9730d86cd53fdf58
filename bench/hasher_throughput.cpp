// FileHasher throughput on a file held in memory, fed in the 4 MiB chunks the copy uses.
// Prints one line per algorithm: name, hash, MiB/s (best of the runs).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "transfer/hasher.hpp"

using tarnel::transfer::FileHasher;
using tarnel::transfer::HashAlgorithm;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [RUNS]\n", argv[0]);
        return 2;
    }
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
    if (!in) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 2;
    }
    std::vector<char> data(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    constexpr std::size_t kChunk = 4 * 1024 * 1024;

    for (auto algorithm : {HashAlgorithm::Xxh64, HashAlgorithm::Sha256, HashAlgorithm::Md5}) {
        double best = 1e300;
        std::string hex;
        for (int run = 0; run < runs; ++run) {
            const auto start = std::chrono::steady_clock::now();
            FileHasher hasher(algorithm);
            for (std::size_t at = 0; at < data.size(); at += kChunk)
                hasher.update(std::string_view(data.data() + at, std::min(kChunk, data.size() - at)));
            hex = std::move(hasher).finalize_hex();
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        std::printf("%s %s %.1f\n", std::string(tarnel::transfer::hash_algorithm_text(algorithm)).c_str(),
                    hex.c_str(), static_cast<double>(data.size()) / (1024.0 * 1024.0) / best);
    }
    return 0;
}
