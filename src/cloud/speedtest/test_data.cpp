/*
 * Makes the bytes that speed-test uploads send: a wall-clock seed starts a xorshift64* sequence,
 * whose words fill one shared buffer.
 */
#include "cloud/speedtest/test_data.hpp"

#include <memory>

namespace tarnel::cloud::speedtest {

std::uint64_t test_data_seed(std::chrono::system_clock::time_point now) {
    const auto since = now.time_since_epoch();
    if (since.count() < 0) return 0x9E3779B97F4A7C15ull;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
    // Setting the lowest bit keeps the seed from being zero, a state xorshift cannot leave.
    return (static_cast<std::uint64_t>(seconds.count()) * 1'000'000'000ull + static_cast<std::uint64_t>(nanos.count())) |
           1ull;
}

void fill_test_data(std::uint64_t x, std::span<char> out) {
    // A tail shorter than 8 bytes stays unwritten.
    for (std::size_t at = 0; at + 8 <= out.size(); at += 8) {
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        const std::uint64_t word = x * 0x2545F4914F6CDD1Dull;
        for (int byte = 0; byte < 8; ++byte) out[at + byte] = static_cast<char>(word >> (8 * byte));
    }
}

drive::SharedChunk generate_test_data_blocking() {
    // The buffer starts uninitialised; the fill covers it because its size is a multiple of 8.
    std::shared_ptr<char[]> buffer = std::make_shared_for_overwrite<char[]>(kTestDataBytes);
    fill_test_data(test_data_seed(std::chrono::system_clock::now()), std::span(buffer.get(), kTestDataBytes));
    return std::make_shared<const drive::ChunkBytes>(std::move(buffer), kTestDataBytes);
}

}  // namespace tarnel::cloud::speedtest
