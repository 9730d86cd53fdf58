#pragma once
// The bytes of one copy attempt as three stages that run side by side over a small ring of
// aligned buffers: the source is read ahead on a thread of its own, each chunk is hashed on a
// second one and written (with its write-back started at once) on the caller's, so that neither
// device waits for the processor nor the processor for a device. Every byte read is hashed in
// order; the resume prefix is read and hashed but not written again. A file that fits one chunk
// has nothing to overlap and runs its steps in turn on the caller's thread, so that a batch of
// small files does not start and join two threads for each.
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "transfer/copy_attempt.hpp"

namespace tarnel::transfer {

struct PipelineFiles {
    int source_fd;
    int part_fd;             // positioned at `resume_offset`, cut there
    std::uint64_t resume_offset;
    // The source's size when it was opened: only chooses how the steps run, the source is read
    // to its end whatever it is.
    std::uint64_t source_size = UINT64_MAX;
    // Told, on the caller's thread, each time every byte of the ".part" before `end` has reached
    // the device, the resume prefix included.
    std::function<void(std::uint64_t end)> on_device = {};
};

// The buffers of the ring are cut from `buffer` (a multiple of 4 KiB, aligned); a lent 16 MiB
// gives four chunks of 4 MiB. Pauses and cancels are honoured before each chunk is written, as
// the one-thread copy did. The source's hash, or the outcome that ended the copy.
[[nodiscard]] std::expected<std::string, AttemptOutcome> copy_through_pipeline(const PipelineFiles& files,
                                                                               fileio::HashAlgorithm algorithm,
                                                                               AttemptSink& sink, std::int64_t& counted,
                                                                               std::span<std::byte> buffer);

}  // namespace tarnel::transfer
