#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "fakes/mounts.hpp"
#include "fileio/file_io.hpp"
#include "fileio/hasher.hpp"
#include "transfer/copy_pipeline.hpp"

using namespace tarnel;
using namespace tarnel::transfer;
using tarnel::testing::random_bytes;
using tarnel::testing::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKiB = 1024;
// The lent buffer gives the ring four pieces of 64 KiB.
constexpr std::size_t kPiece = 64 * kKiB;

// The cancel is raised by the test; `heard` counts the times the copy found it raised.
class CancelSink final : public AttemptSink {
public:
    bool cancelled() const override {
        if (!cancel) return false;
        ++heard;
        return true;
    }
    void pause_check() override {}
    void report_progress(std::int64_t delta) override { reported += delta; }
    void enter_verification() override {}

    std::atomic<bool> cancel{false};
    mutable std::atomic<int> heard{0};
    std::atomic<std::int64_t> reported{0};
};

int unread_in(int pipe_fd) {
    int n = -1;
    (void)::ioctl(pipe_fd, FIONREAD, &n);
    return n;
}

// Waits for a state the copy reaches on its own threads. The bound only turns a copy that never
// reaches it into a failure instead of a hung test.
template <typename Done>
bool reached(Done done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

// A card that stalls in the middle of a read: the cancel is heard while the piece under way is
// still coming, nothing read after it reaches the temporary file or the progress, and the reader
// stops after that one read instead of going on through the ring.
TEST(CopyPipeline, ACancelIsHeardWhileTheCardReadsAndStopsWithinOneRead) {
    int card[2];
    ASSERT_EQ(::pipe2(card, O_CLOEXEC), 0);
    ASSERT_GT(::fcntl(card[1], F_SETPIPE_SZ, static_cast<int>(4 * kPiece)), 0);
    TempDir dir;
    const fs::path part = dir.path() / "A001.MOV.part";
    const int part_fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(part_fd, 0);

    fileio::AlignedBuffer buffer(4 * kPiece);
    const PipelineFiles files{.source_fd = card[0], .part_fd = part_fd, .resume_offset = 0, .source_size = 64 * kPiece};
    CancelSink sink;
    std::int64_t counted = 0;
    auto copy = std::async(std::launch::async, [&] {
        return copy_through_pipeline(files, fileio::HashAlgorithm::Xxh64, sink, counted, buffer.span());
    });

    const auto first = random_bytes(kPiece, 1);
    ASSERT_EQ(::write(card[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
    ASSERT_TRUE(reached([&] { return sink.reported == static_cast<std::int64_t>(kPiece); }));

    // The card gives nothing more: the reader waits in its read of the next piece.
    sink.cancel = true;
    const bool heard = reached([&] { return sink.heard > 0; });
    EXPECT_TRUE(heard) << "the cancel was not heard while the card read";

    // The read under way ends with one piece; a second is there already, for a reader that
    // would go on, and then the card's end, so that such a reader ends too.
    const auto more = random_bytes(2 * kPiece, 2);
    ASSERT_EQ(::write(card[1], more.data(), more.size()), static_cast<ssize_t>(more.size()));
    ::close(card[1]);
    const auto outcome = copy.get();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(std::holds_alternative<Cancelled>(outcome.error()));

    EXPECT_EQ(unread_in(card[0]), static_cast<int>(kPiece)) << "the copy read on after the cancel";
    EXPECT_EQ(fs::file_size(part), kPiece);
    EXPECT_EQ(sink.reported.load(), static_cast<std::int64_t>(kPiece));
    EXPECT_EQ(counted, static_cast<std::int64_t>(kPiece));
    ::close(part_fd);
    ::close(card[0]);
}
