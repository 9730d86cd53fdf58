#pragma once
// One attempt at copying a source file to its destination through a ".part" file beside it:
// resume from what an earlier attempt left, hash the source while copying, flush to the device,
// read the copy back from the device and hash it again, and only when both hashes are equal put
// it in place under its final name. Every failure says whether a retry can help.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <sys/types.h>

#include "fileio/attempt_files.hpp"
#include "fileio/hasher.hpp"
#include "fileio/held_folder.hpp"
#include "fileio/io_error.hpp"
#include "fileio/medium.hpp"
#include "fileio/same_file.hpp"
#include "fileio/uncached_reader.hpp"
#include "util/error.hpp"

namespace tarnel::transfer {

struct Cancelled {};
struct Retryable { AppError error; };
// `os_error` is the error number behind it, 0 when there is none. `discard_part`: the temporary
// file can never become this job's copy (the source changed, the file is too large for the
// drive), so it is removed rather than kept for a resume.
struct Fatal { AppError error; int os_error = 0; bool discard_part = false; };
struct HashMismatch { AppError error; };
// `bytes`: the size of the verified copy, which is what was read from the source.
struct Copied { std::string source_hash; std::string destination_hash; std::uint64_t bytes = 0; };
// The destination's name holds somebody's file with other bytes (or its temporary path does):
// nothing there is touched, and the job goes on under the next free name. `verified`: the
// temporary file holds this source's verified copy, which another file beat to the name.
struct NameTaken { bool verified = false; };
// The copy starts again from the source. `error` is why, when it counts against the job (its
// file was taken from under its temporary name, or a resumed file could not be read back), none
// after waiting for another process's copy to the same name. `discard_part`: the temporary file
// is the job's own and of no use any more.
struct StartOver { std::optional<AppError> error; bool discard_part = false; };
using AttemptOutcome = std::variant<Cancelled, Retryable, Fatal, HashMismatch, Copied, NameTaken, StartOver>;

[[nodiscard]] AttemptOutcome outcome_of(fileio::ClassifiedError error);

// What the attempt tells its job and asks of its batch while it runs.
class AttemptSink {
public:
    virtual ~AttemptSink() = default;
    [[nodiscard]] virtual bool cancelled() const = 0;
    // Blocks while the job is paused, unless the batch is cancelled.
    virtual void pause_check() = 0;
    // Bytes just added to (or, negative, taken back from) the job's progress.
    virtual void report_progress(std::int64_t delta) = 0;
    virtual void enter_verification() = 0;
    // Every byte of the copy is written and the wait for the device is next, in which a batch
    // may start reading what it copies after this file.
    virtual void copy_written() {}
    // A short wait while another process's copy holds the name, and the time that the waits
    // are counted by.
    virtual void wait_a_moment();
    [[nodiscard]] virtual std::chrono::steady_clock::time_point now() const { return std::chrono::steady_clock::now(); }
};

// Seams for tests that reach between the steps of an attempt.
struct CopyHooks {
    // Called after the ".part" file is flushed and before the rest of it is read back: a copy of
    // more than two chunks has read its first ones back already.
    std::function<void(const std::filesystem::path& part_path)> after_flush;
    // The ways the read-back may take, and the one it took.
    fileio::ReadMode verification_mode = fileio::ReadMode::Auto;
    std::function<void(fileio::ReadPath)> verification_path;
    // Called on the reading thread before a chunk that reached the device during the copy is
    // read back, with its offset and length.
    std::function<void(std::uint64_t offset, std::uint64_t length)> before_read_behind;
    // Asked before the destination's folder is flushed; an error number other than 0 fails the
    // flush with it.
    std::function<int(const std::filesystem::path& folder)> folder_flush_error;
    // Called when an empty temporary file has been opened, with the final name it is for.
    std::function<void(const std::filesystem::path& destination)> after_part_made;
    // Called on the copy's thread each time every byte of the ".part" before `end` has reached
    // the device.
    std::function<void(std::uint64_t end)> on_device;
    // Called once the copy is read back and verified, before it is given its final name, with
    // that name.
    std::function<void(const std::string& destination)> after_read_back;
    // Called as soon as the copy has its final name (its mode, its mark and the folder's flush
    // still to come), with that name.
    std::function<void(const std::string& destination)> after_naming;
    // Called where a driver without the no-replace rename has claimed the final name and not yet
    // moved the copy onto it, with that name.
    std::function<void(const std::filesystem::path& destination)> in_rename_gap;
    // Called where a driver with hard links has given the copy its final name and the temporary
    // name is not yet removed from it, with the final name.
    std::function<void(const std::filesystem::path& destination)> in_link_gap;
};

struct AttemptFiles {
    std::string source_path;
    std::string destination_path;
    std::string part_path;
    // The device that the destination's folder was on when the batch began: a folder found on
    // another one (the drive was pulled, its mount point left behind) is never written to.
    std::optional<dev_t> destination_device = std::nullopt;
    // The source as the job first found it: a source that no longer matches was changed while
    // an earlier attempt read it, and the bytes of neither version can be trusted to be whole.
    std::optional<fileio::FileStamp> source_stamp = std::nullopt;
    // The batch's places of folders, to tell a destination that is the source itself; without
    // one the attempt looks them up on its own.
    fileio::PlaceFinder* places = nullptr;
    // The medium the source lay on when its batch was planned, and the batch's finder of media:
    // a file of the same name opened from another card is not the job's source.
    std::optional<std::string> source_medium = std::nullopt;
    fileio::MediumFinder* media = nullptr;
    // The destination's folder as its batch holds it; without one the attempt walks and holds it
    // for itself. Every step of the attempt in the folder is made relative to it.
    const fileio::HeldFolder* folder = nullptr;
    // Where cards and drives are mounted: a source below it is opened through no link at all.
    std::filesystem::path volumes_root = {};
    // The file-creation mask as the batch found it at its start; without one the attempt reads it.
    std::optional<mode_t> creation_mask = std::nullopt;
};

// The failure of a job whose source changed after its batch began.
[[nodiscard]] std::string source_changed_message(const std::string& source_path);
// The error of an attempt that found another medium where its source's was.
[[nodiscard]] std::string source_elsewhere_message(const std::string& source_path);

// `counted` is the job's count of bytes in its progress, kept across attempts: from the resume
// point on it follows the position in the ".part" file. `buffer` (kCopyBufferSize bytes of an
// AlignedBuffer, at least kChunkSize) carries every read and write of the attempt; a batch
// lends the same one to all its attempts, so that no file pays for fresh memory. A buffer
// smaller than kCopyBufferSize leaves the whole read-back until after the flush.
[[nodiscard]] AttemptOutcome run_copy_attempt(const AttemptFiles& files, fileio::HashAlgorithm algorithm,
                                              AttemptSink& sink, std::int64_t& counted,
                                              std::span<std::byte> buffer, const CopyHooks& hooks = {});
// The same with a buffer of its own.
[[nodiscard]] AttemptOutcome run_copy_attempt(const AttemptFiles& files, fileio::HashAlgorithm algorithm,
                                              AttemptSink& sink, std::int64_t& counted,
                                              const CopyHooks& hooks = {});

// Whether the file at `files.destination_path` already holds the source's bytes, without copying:
// `Copied` when it does (its folder flushed), `NameTaken` when a file with other bytes is there,
// nothing when no file is, or how the comparison ended otherwise.
[[nodiscard]] std::optional<AttemptOutcome> settle_at_destination(const AttemptFiles& files,
                                                                  fileio::HashAlgorithm algorithm, AttemptSink& sink,
                                                                  std::int64_t& counted, std::span<std::byte> buffer,
                                                                  const CopyHooks& hooks = {});

}  // namespace tarnel::transfer
