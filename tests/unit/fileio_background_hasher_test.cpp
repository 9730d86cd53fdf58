#include "fileio/background_hasher.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

#include "fakes/mounts.hpp"

namespace tarnel::fileio {
namespace {

std::string md5_of(std::string_view data) {
    FileHasher hasher(HashAlgorithm::Md5);
    hasher.update(data);
    return std::move(hasher).finalize_hex();
}

std::string random_bytes(std::size_t size, std::uint32_t seed) {
    const auto bytes = tarnel::testing::random_bytes(size, seed);
    return {bytes.begin(), bytes.end()};
}

// Feeds `data` in pieces of the given sizes, cycling through them; 0 feeds an empty piece.
void feed(BackgroundHasher& hasher, std::string_view data, const std::vector<std::size_t>& pieces) {
    for (std::size_t at = 0, i = 0; at < data.size(); ++i) {
        const std::size_t n = std::min(pieces[i % pieces.size()], data.size() - at);
        hasher.update(data.substr(at, n));
        at += n;
    }
}

// Tiny slots put every piece across slot edges and keep the thread busy behind the feeder, so
// any byte hashed twice, skipped or out of order changes the digest.
TEST(BackgroundHasher, GivesTheDigestOfTheBytesInTheirOrderHoweverTheyAreSplit) {
    const std::string data = random_bytes(1024 * 1024 + 77, 3);
    struct Case {
        const char* name;
        std::size_t slot_size;
        std::size_t slots;
        std::vector<std::size_t> pieces;
    };
    const Case cases[] = {
        {"pieces far larger than a slot", 1000, 2, {65536 + 3}},
        {"pieces smaller than a slot, empty ones among them", 4096, 3, {1, 0, 4095, 17, 8192}},
        {"one slot only", 512, 1, {700, 300}},
        {"everything within one slot: no thread", 4 * 1024 * 1024, 3, {100000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackgroundHasher hasher(FileHasher(HashAlgorithm::Md5), c.slot_size, c.slots);
        feed(hasher, data, c.pieces);
        EXPECT_EQ(hasher.finalize_hex(), md5_of(data));
        // Finishing leaves an empty hasher that can be used again.
        EXPECT_EQ(hasher.finalize_hex(), md5_of(""));
        feed(hasher, std::string_view(data).substr(0, 5000), c.pieces);
        EXPECT_EQ(hasher.finalize_hex(), md5_of(std::string_view(data).substr(0, 5000)));
    }
}

TEST(BackgroundHasher, GoesOnFromAGivenPrefixAndForgetsEverythingOnRestart) {
    const std::string data = random_bytes(300000, 4);
    const std::string_view prefix = std::string_view(data).substr(0, 123457);

    FileHasher resumed(HashAlgorithm::Md5);
    resumed.update(prefix);
    BackgroundHasher hasher(std::move(resumed), 4096, 2);
    feed(hasher, std::string_view(data).substr(prefix.size()), {10000});
    EXPECT_EQ(hasher.finalize_hex(), md5_of(data));

    // Bytes fed (some still queued for the thread) and then dropped by a restart count for nothing.
    feed(hasher, std::string_view(data).substr(0, 50000), {3000});
    hasher.restart(FileHasher(HashAlgorithm::Md5));
    feed(hasher, data, {9000});
    EXPECT_EQ(hasher.finalize_hex(), md5_of(data));
}

// The threads of this process, as the kernel lists them.
std::size_t thread_count() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                  std::filesystem::directory_iterator{}));
}

TEST(BackgroundHasher, EndsCleanlyWithSlotsStillQueued) {
    const std::string data = random_bytes(1 << 20, 5);
    const std::size_t before = thread_count();
    {
        BackgroundHasher hasher(FileHasher(HashAlgorithm::Md5), 1024, 4);
        feed(hasher, data, {4096});
        EXPECT_EQ(thread_count(), before + 1);
        // Destroyed without finishing, as a cancelled download is.
    }
    EXPECT_EQ(thread_count(), before);
}

}  // namespace
}  // namespace tarnel::fileio
