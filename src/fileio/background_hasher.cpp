/*
 * Splits a byte stream into slots and hashes them in order, on a worker thread once a slot has
 * filled. A slot's index travels from `free_` to `filling_`, then through `queued_` to the worker
 * and back to `free_`. `mutex_` guards the two lists, `hashing_` and `stopping_`; the filling
 * state belongs to the caller, so calls must not overlap. `hasher_` has no lock of its own: the
 * caller touches it only after `drain` or when no worker exists.
 */
#include "fileio/background_hasher.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace tarnel::fileio {

BackgroundHasher::BackgroundHasher(FileHasher hasher, std::size_t slot_size, std::size_t slots)
    : slot_size_(std::max<std::size_t>(slot_size, 1)), slots_(std::max<std::size_t>(slots, 1)),
      hasher_(std::move(hasher)) {
    // Memory is taken slot by slot as the content needs it, so a small file costs one slot.
    for (std::size_t i = slots_.size(); i-- > 0;) free_.push_back(i);
}

BackgroundHasher::~BackgroundHasher() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // The join waits out a slot being hashed; slots still queued are dropped unhashed.
    if (thread_.joinable()) thread_.join();
}

void BackgroundHasher::update(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        if (!has_filling_) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !free_.empty(); });
            // Taking the last index released reuses a slot that already has memory; with three
            // slots the first taken is 0.
            filling_ = free_.back();
            free_.pop_back();
            has_filling_ = true;
        }
        // Only this thread touches the slot being filled, so the copy runs outside the lock.
        Slot& slot = slots_[filling_];
        if (!slot.memory) slot.memory = std::make_unique_for_overwrite<std::byte[]>(slot_size_);
        // With 3 MiB in a 4 MiB slot and 2 MiB fed, 1 MiB fills it and the rest goes into the next
        // slot.
        const std::size_t n = std::min(slot_size_ - slot.length, bytes.size());
        std::memcpy(slot.memory.get() + slot.length, bytes.data(), n);
        slot.length += n;
        bytes = bytes.subspan(n);
        if (slot.length == slot_size_) submit_filling();
    }
}

void BackgroundHasher::submit_filling() {
    const std::size_t index = filling_;
    has_filling_ = false;
    if (!thread_.joinable() && !no_thread_) {
        try {
            thread_ = std::thread([this] { hash_loop(); });
        } catch (const std::system_error&) {
            no_thread_ = true;
        }
    }
    Slot& slot = slots_[index];
    // No worker ever ran, so nothing is queued ahead and hashing here keeps the order.
    if (no_thread_) {
        hasher_.update(std::span<const std::byte>(slot.memory.get(), slot.length));
        slot.length = 0;
        std::lock_guard lock(mutex_);
        free_.push_back(index);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        queued_.push_back(index);
    }
    changed_.notify_all();
}

void BackgroundHasher::hash_loop() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
        if (stopping_) return;
        const std::size_t index = queued_.front();
        queued_.pop_front();
        // Set before unlocking: the queue may now be empty, and `drain` would otherwise return
        // while this slot is being hashed.
        hashing_ = true;
        lock.unlock();
        Slot& slot = slots_[index];
        hasher_.update(std::span<const std::byte>(slot.memory.get(), slot.length));
        slot.length = 0;
        lock.lock();
        hashing_ = false;
        free_.push_back(index);
        changed_.notify_all();
    }
}

void BackgroundHasher::drain() {
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return queued_.empty() && !hashing_; });
    }
    // The thread is idle now: the part-filled slot follows everything queued before it.
    if (has_filling_) {
        Slot& slot = slots_[filling_];
        hasher_.update(std::span<const std::byte>(slot.memory.get(), slot.length));
        slot.length = 0;
        has_filling_ = false;
        std::lock_guard lock(mutex_);
        free_.push_back(filling_);
    }
}

void BackgroundHasher::restart(FileHasher hasher) {
    // Even though the old digest is discarded, the worker must be done with `hasher_` before it is
    // replaced.
    drain();
    hasher_ = std::move(hasher);
}

std::string BackgroundHasher::finalize_hex() {
    drain();
    const HashAlgorithm algorithm = hasher_.algorithm();
    std::string hex = std::move(hasher_).finalize_hex();
    hasher_ = FileHasher(algorithm);
    return hex;
}

}  // namespace tarnel::fileio
