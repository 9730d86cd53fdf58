#include "transfer/copy_pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>

#include "fileio/file_io.hpp"
#include "fileio/io_error.hpp"

namespace tarnel::transfer {

namespace {

constexpr std::size_t kSlots = 4;
// How often a wait for the card looks for a cancel.
constexpr auto kGiveUpPoll = std::chrono::milliseconds(100);
constexpr std::string_view kReadPrefix = "Eroare citire sursă la reluare";
constexpr std::string_view kReadChunk = "Eroare citire chunk sursă";
constexpr std::string_view kWriteChunk = "Eroare scriere chunk destinație";
constexpr std::string_view kShortWrite = "failed to write whole buffer";

// One chunk of the source on its way through the stages.
struct Slot {
    std::span<std::byte> memory;
    std::uint64_t position = 0;
    std::size_t length = 0;   // 0 marks the end of the source
    int read_error = 0;
    bool filled = false;
    bool hashed = false;
    bool written = false;
};

// The ring and its one lock. Each stage walks the slots in order with a sequence number of its
// own; a slot returns to the reader once it has been both hashed and written.
class Ring {
public:
    explicit Ring(std::span<std::byte> buffer) {
        const std::size_t size = std::max(buffer.size() / kSlots / fileio::kDirectAlignment * fileio::kDirectAlignment, fileio::kDirectAlignment);
        for (std::size_t i = 0; i < kSlots; ++i) slots_.push_back(Slot{buffer.subspan(i * size, size)});
    }

    [[nodiscard]] std::size_t size() const { return slots_.size(); }
    Slot& at(std::uint64_t sequence) { return slots_[sequence % slots_.size()]; }

    // Waits until `ready` holds for the slot or the ring is stopped; false when stopped.
    template <typename Ready>
    bool wait(std::uint64_t sequence, Ready ready) {
        std::unique_lock lock(mutex_);
        Slot& slot = at(sequence);
        changed_.wait(lock, [&] { return stopped_ || ready(slot); });
        return !stopped_;
    }

    // The same, and also false once `give_up` holds, looked at while it waits: a cancel is then
    // heard while the card still reads, and not only after the piece under way.
    template <typename Ready, typename GiveUp>
    bool wait(std::uint64_t sequence, Ready ready, GiveUp give_up) {
        std::unique_lock lock(mutex_);
        Slot& slot = at(sequence);
        while (!stopped_ && !ready(slot)) {
            if (give_up()) return false;
            changed_.wait_for(lock, kGiveUpPoll);
        }
        return !stopped_;
    }

    template <typename Change>
    void update(std::uint64_t sequence, Change change) {
        {
            std::lock_guard lock(mutex_);
            Slot& slot = at(sequence);
            change(slot);
            if (slot.hashed && slot.written) slot.filled = slot.hashed = slot.written = false;
        }
        changed_.notify_all();
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
    }

private:
    std::vector<Slot> slots_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopped_ = false;
};

class Pipeline {
public:
    Pipeline(const PipelineFiles& files, fileio::HashAlgorithm algorithm, std::span<std::byte> buffer)
        : files_(files), ring_(buffer), hasher_(algorithm) {}

    // Runs the reader and the hasher on threads of their own, or, without threads to spare,
    // each step in turn on this one.
    std::expected<std::string, AttemptOutcome> run(AttemptSink& sink, std::int64_t& counted) {
        if (files_.source_size <= ring_.at(0).memory.size()) return run_inline(sink, counted);
        // Both threads wait at the gate until both exist, so that nothing is read twice when
        // the second cannot be made.
        std::promise<bool> gate;
        std::shared_future<bool> open = gate.get_future().share();
        try {
            hasher_thread_ = std::thread([this, open] { if (open.get()) while (hash_step()) {} });
            reader_ = std::thread([this, open] { if (open.get()) while (read_step()) {} });
        } catch (const std::system_error&) {
            gate.set_value(false);
            join();
            return run_inline(sink, counted);
        }
        gate.set_value(true);
        auto result = write_all_steps(sink, counted, false);
        if (!result) {
            stop_and_join();
            return std::unexpected(std::move(result.error()));
        }
        join();
        return std::move(hasher_).finalize_hex();
    }

private:
    std::expected<std::string, AttemptOutcome> run_inline(AttemptSink& sink, std::int64_t& counted) {
        auto result = write_all_steps(sink, counted, true);
        if (!result) return std::unexpected(std::move(result.error()));
        return std::move(hasher_).finalize_hex();
    }

    void join() {
        if (reader_.joinable()) reader_.join();
        if (hasher_thread_.joinable()) hasher_thread_.join();
    }

    void stop_and_join() {
        ring_.stop();
        join();
    }

    // Reads the next chunk into its slot; false once the end, an error or a stop is reached.
    bool read_step() {
        const std::uint64_t sequence = read_sequence_++;
        if (!ring_.wait(sequence, [](const Slot& s) { return !s.filled; })) return false;
        Slot& slot = ring_.at(sequence);   // only this stage touches a slot that is not filled
        const std::uint64_t position = read_position_;
        std::span<std::byte> into = slot.memory;
        // The resume point ends a chunk, so that every chunk is either hashed only or written too.
        if (position < files_.resume_offset)
            into = into.first(static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), files_.resume_offset - position)));
        auto n = fileio::read_some(files_.source_fd, into);
        const std::size_t length = n ? *n : 0;
        if (n && length > 0) {
            read_position_ += length;
            // The device reads on while this chunk waits for the others, when there is more.
            if (read_position_ < files_.source_size)
                (void)::posix_fadvise(files_.source_fd, static_cast<off_t>(read_position_),
                                      static_cast<off_t>(slot.memory.size() * ring_.size()), POSIX_FADV_WILLNEED);
        }
        ring_.update(sequence, [&](Slot& s) {
            s.position = position;
            s.length = length;
            s.read_error = n ? 0 : n.error();
            s.filled = true;
        });
        return n && length > 0;
    }

    bool hash_step() {
        const std::uint64_t sequence = hash_sequence_++;
        if (!ring_.wait(sequence, [](const Slot& s) { return s.filled && !s.hashed; })) return false;
        Slot& slot = ring_.at(sequence);
        const bool more = slot.read_error == 0 && slot.length > 0;
        if (more) hasher_.update(slot.memory.first(slot.length));
        ring_.update(sequence, [](Slot& s) { s.hashed = true; });
        return more;
    }

    std::expected<void, AttemptOutcome> write_all_steps(AttemptSink& sink, std::int64_t& counted, bool inline_steps) {
        const bool one_chunk = files_.source_size <= ring_.at(0).memory.size();
        bool prefix_counted = files_.resume_offset == 0;
        auto count_prefix = [&] {
            if (prefix_counted) return;
            prefix_counted = true;
            const auto offset = static_cast<std::int64_t>(files_.resume_offset);
            if (offset != counted) {
                sink.report_progress(offset - counted);
                counted = offset;
            }
        };
        // The chunks written whose write-back has not been waited for, by where they end; the
        // first wait takes the resume prefix with it, so that all before a chunk's end is known
        // to be on the device once that chunk's wait returns.
        std::deque<std::uint64_t> unwaited;
        std::uint64_t waited_end = 0;
        if (prefix_counted && counted != 0) {
            sink.report_progress(-counted);
            counted = 0;
        }
        for (std::uint64_t sequence = 0;; ++sequence) {
            sink.pause_check();
            if (sink.cancelled()) return std::unexpected(Cancelled{});
            if (inline_steps) {
                (void)read_step();
                (void)hash_step();
            }
            if (!ring_.wait(sequence, [](const Slot& s) { return s.filled && !s.written; }, [&] { return sink.cancelled(); }))
                return std::unexpected(Cancelled{});
            Slot& slot = ring_.at(sequence);
            const bool in_prefix = slot.position < files_.resume_offset;
            if (slot.read_error != 0)
                return std::unexpected(outcome_of(fileio::io_error_with_context(in_prefix ? kReadPrefix : kReadChunk, slot.read_error)));
            if (slot.length == 0) {
                if (in_prefix) return std::unexpected(Retryable{AppError::runtime("Sursa s-a scurtat în timpul transferului")});
                count_prefix();
                ring_.update(sequence, [](Slot& s) { s.written = true; });
                return {};
            }
            if (!in_prefix) {
                count_prefix();
                if (auto w = fileio::write_all(files_.part_fd, slot.memory.first(slot.length)); !w) {
                    if (w.error() == 0)
                        return std::unexpected(outcome_of(fileio::io_error_with_context(kWriteChunk, kShortWrite, fileio::ErrorClass::Retryable)));
                    // No retry makes the file system hold a larger file; the attempt says why.
                    if (fileio::is_past_largest_file(w.error(), slot.position + slot.length)) {
                        auto refused = fileio::io_error_with_context(kWriteChunk, w.error());
                        return std::unexpected(Fatal{std::move(refused.error), EFBIG, true});
                    }
                    return std::unexpected(outcome_of(fileio::io_error_with_context(kWriteChunk, w.error())));
                }
                // Write-back starts now; a chunk two places back is waited for, which keeps the
                // dirty pages few and the final flush short. The wait takes the file's write error
                // with it, so the final flush would no longer see one: it is reported here. A file
                // of one chunk is flushed next anyway, so its write-back is left to the flush.
                if (!one_chunk) {
                    fileio::start_write_back(files_.part_fd, slot.position, slot.length);
                    unwaited.push_back(slot.position + slot.length);
                }
                if (unwaited.size() > 2) {
                    const std::uint64_t end = unwaited.front();
                    unwaited.pop_front();
                    if (auto w = fileio::wait_for_write_back(files_.part_fd, waited_end, end - waited_end); !w)
                        return std::unexpected(outcome_of(fileio::io_error_with_context(kWriteChunk, w.error())));
                    waited_end = end;
                    if (files_.on_device) files_.on_device(end);
                }
                sink.report_progress(static_cast<std::int64_t>(slot.length));
                counted += static_cast<std::int64_t>(slot.length);
            }
            ring_.update(sequence, [](Slot& s) { s.written = true; });
        }
    }

    PipelineFiles files_;
    Ring ring_;
    fileio::FileHasher hasher_;
    std::thread reader_;
    std::thread hasher_thread_;
    std::uint64_t read_sequence_ = 0;
    std::uint64_t read_position_ = 0;
    std::uint64_t hash_sequence_ = 0;
};

}  // namespace

std::expected<std::string, AttemptOutcome> copy_through_pipeline(const PipelineFiles& files, fileio::HashAlgorithm algorithm,
                                                                 AttemptSink& sink, std::int64_t& counted,
                                                                 std::span<std::byte> buffer) {
    Pipeline pipeline(files, algorithm, buffer);
    return pipeline.run(sink, counted);
}

}  // namespace tarnel::transfer
