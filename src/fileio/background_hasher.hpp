#pragma once
// A FileHasher fed from a thread that has better things to do than hash: `update` copies the
// bytes into one of a few large slots and returns, and each full slot is hashed on a thread of
// its own while the caller goes on receiving. Large slots keep the hand-overs few, which matters
// on a loaded machine where every wake-up waits for a processor. Bytes are hashed exactly once
// and in the order fed, so the digest is the one a FileHasher fed the same bytes would give.
// Content that never fills a slot is hashed on the caller's thread and starts no thread; so is
// everything when no thread can be made.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fileio/hasher.hpp"

namespace tarnel::fileio {

class BackgroundHasher {
public:
    static constexpr std::size_t kDefaultSlotSize = 4 * 1024 * 1024;
    static constexpr std::size_t kDefaultSlots = 3;

    // Goes on from `hasher`, which may already hold bytes (a resumed file's prefix).
    explicit BackgroundHasher(FileHasher hasher, std::size_t slot_size = kDefaultSlotSize,
                              std::size_t slots = kDefaultSlots);
    BackgroundHasher(const BackgroundHasher&) = delete;
    BackgroundHasher& operator=(const BackgroundHasher&) = delete;
    ~BackgroundHasher();

    // Waits only when every slot is full and still being hashed.
    void update(std::span<const std::byte> bytes);
    void update(std::string_view bytes) { update(std::as_bytes(std::span(bytes.data(), bytes.size()))); }
    // Forgets everything fed and goes on from `hasher`.
    void restart(FileHasher hasher);
    // The digest of everything fed since the start or the last restart; afterwards the hasher
    // is empty, as after restart with a new FileHasher of the same algorithm.
    [[nodiscard]] std::string finalize_hex();

private:
    struct Slot {
        std::unique_ptr<std::byte[]> memory;
        std::size_t length = 0;
    };

    // Hands the slot being filled over, hashing it here when there is no thread.
    void submit_filling();
    // Returns once every submitted slot has been hashed.
    void drain();
    void hash_loop();

    const std::size_t slot_size_;
    std::vector<Slot> slots_;
    std::mutex mutex_;
    std::condition_variable changed_;
    FileHasher hasher_;             // touched by the thread only while slots are queued
    std::deque<std::size_t> queued_;   // full slots in the order they were filled
    std::vector<std::size_t> free_;
    std::size_t filling_ = 0;
    bool has_filling_ = false;
    bool hashing_ = false;          // the thread holds a slot outside the lock
    bool stopping_ = false;
    bool no_thread_ = false;
    std::thread thread_;
};

}  // namespace tarnel::fileio
