#pragma once
// Reads a ".part" file back from its device while the copy is still writing it, so that the
// read-back of a large file runs beside its copy instead of after it. A chunk is read once the
// writer has seen its write-back complete, and only from the device: its pages are dropped and
// it is read through the cache only when the kernel reports none of them left, else through
// O_DIRECT. O_DIRECT is not the first choice because ext4 holds the file's lock across a direct
// read, which the writer's every write then waits for. Whatever stops the reading behind (a
// read failed or cut short, O_DIRECT refused) only ends it: the read-back after the final flush
// goes on from the last chunk hashed, with the checks and the errors it has for a whole file.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <thread>

#include "fileio/hasher.hpp"
#include "fileio/uncached_reader.hpp"
#include "platform/unique_fd.hpp"

namespace tarnel::fileio {

class ReadBehind {
public:
    // `buffer` (one aligned chunk) must outlive the object. `before_read` (a test seam) is called
    // on the reading thread with each chunk's offset and length before its pages are dropped.
    // `part` must be the file that the copy writes (see NamedFile): another file under its
    // name is not read.
    ReadBehind(NamedFile part, HashAlgorithm algorithm, std::span<std::byte> buffer,
               std::function<void(std::uint64_t, std::uint64_t)> before_read = {});
    ReadBehind(const ReadBehind&) = delete;
    ReadBehind& operator=(const ReadBehind&) = delete;
    ~ReadBehind();

    // Every byte of the file before `end` has reached the device.
    void on_device(std::uint64_t end);

    // What was hashed: every byte of the file before `offset`, a multiple of the chunk.
    struct Hashed {
        FileHasher hasher;
        std::uint64_t offset = 0;
    };
    // Stops after the chunk being read and hands over the hash so far.
    [[nodiscard]] Hashed finish();

private:
    void stop();
    void run();
    [[nodiscard]] bool read_chunk();

    platform::UniqueFd fd_;
    platform::UniqueFd direct_fd_;   // opened at the first chunk that keeps a page in the cache
    NamedFile part_;
    std::span<std::byte> buffer_;
    std::function<void(std::uint64_t, std::uint64_t)> before_read_;
    Hashed hashed_;   // the thread's alone until it ends
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t on_device_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tarnel::fileio
