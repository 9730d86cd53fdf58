#pragma once
// The bytes every upload of a measurement sends: one 16 MiB buffer of xorshift64* output, made
// once per run and shared read-only. Random so that no link compresses it; never checked later.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "drive/chunk_upload.hpp"

namespace tarnel::cloud::speedtest {

inline constexpr std::size_t kTestDataBytes = 16 * 1024 * 1024;

// Nanoseconds since 1970 with the lowest bit set (never 0); a fixed odd constant before 1970.
[[nodiscard]] std::uint64_t test_data_seed(std::chrono::system_clock::time_point now);
// Fills `out` (a whole number of 8-byte words) with little-endian xorshift64* words from `state`.
void fill_test_data(std::uint64_t state, std::span<char> out);
// Seeded from the wall clock; runs on the blocking pool.
[[nodiscard]] drive::SharedChunk generate_test_data_blocking();

}  // namespace tarnel::cloud::speedtest
