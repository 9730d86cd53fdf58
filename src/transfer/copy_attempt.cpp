#include "transfer/copy_attempt.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include "transfer/attempt_files.hpp"
#include "transfer/copy_pipeline.hpp"
#include "transfer/file_io.hpp"
#include "transfer/io_error.hpp"
#include "transfer/reachability.hpp"
#include "transfer/uncached_reader.hpp"
#include "util/log.hpp"

namespace tarnel::transfer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";
constexpr std::string_view kTarget = "tarnel_app_lib::transfer::copy";
using Clock = std::chrono::steady_clock;

long long milliseconds(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }
constexpr std::string_view kDeviceGone = "Unitatea destinației nu mai este conectată: ";

AttemptOutcome outcome_of(ClassifiedError e) {
    if (e.error_class == ErrorClass::Fatal) return Fatal{std::move(e.error)};
    return Retryable{std::move(e.error)};
}

AttemptOutcome io_outcome(std::string_view context, int errno_value) {
    return outcome_of(io_error_with_context(context, errno_value));
}

bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

std::string conflict_text(const std::string& destination_path) {
    return "Fișierul " + destination_path +
           " există deja în destinație, cu alt conținut, și nu a fost înlocuit. Alege alt folder destinație.";
}

// The hash of a file read back from its device, or how the reading ended otherwise.
std::expected<std::string, AttemptOutcome> hash_from_device(const std::string& path, HashAlgorithm algorithm,
                                                            AttemptSink& sink, std::span<std::byte> chunk,
                                                            ReadMode mode, const CopyHooks* hooks) {
    auto reader = UncachedReader::open(path, chunk, mode);
    if (!reader) return std::unexpected(io_outcome("Deschidere verificare eșuată", reader.error()));
    if (hooks && hooks->verification_path) hooks->verification_path(reader->path());
    FileHasher hasher(algorithm);
    if (sink.cancelled()) return std::unexpected(Cancelled{});
    while (true) {
        auto read = reader->next();
        if (!read) return std::unexpected(io_outcome("Eroare citire verificare destinație", read.error()));
        if (read->empty()) break;
        hasher.update(*read);
        if (sink.cancelled()) return std::unexpected(Cancelled{});
    }
    return std::move(hasher).finalize_hex();
}

// Cameras number their files alike on every card, so a file already at the destination may
// well be another card's clip: it is never replaced. When it holds exactly the source's bytes
// the job is done without writing; otherwise the job fails and the file stays as it is.
// Nothing when no file is there.
std::optional<AttemptOutcome> settle_existing_destination(const AttemptFiles& files, HashAlgorithm algorithm,
                                                          AttemptSink& sink, std::int64_t& counted,
                                                          std::span<std::byte> chunk, ReadMode mode) {
    struct stat st {};
    if (::lstat(files.destination_path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return io_outcome("Citire metadate destinație eșuată", errno);
    }
    if (!S_ISREG(st.st_mode)) return Fatal{AppError::runtime(conflict_text(files.destination_path))};
    auto source = open_source_file(files.source_path);
    if (!source) return outcome_of(std::move(source.error()));
    if (source->size != static_cast<std::uint64_t>(st.st_size))
        return Fatal{AppError::runtime(conflict_text(files.destination_path))};

    // The source is read whole, so the progress follows it from 0.
    sink.report_progress(-counted);
    counted = 0;
    FileHasher source_hasher(algorithm);
    while (true) {
        sink.pause_check();
        if (sink.cancelled()) return Cancelled{};
        auto n = read_some(source->fd.get(), chunk);
        if (!n) return io_outcome("Eroare citire chunk sursă", n.error());
        if (*n == 0) break;
        source_hasher.update(chunk.first(*n));
        sink.report_progress(static_cast<std::int64_t>(*n));
        counted += static_cast<std::int64_t>(*n);
    }
    const std::string source_hash = std::move(source_hasher).finalize_hex();
    sink.enter_verification();
    auto existing_hash = hash_from_device(files.destination_path, algorithm, sink, chunk, mode, nullptr);
    if (!existing_hash) return std::move(existing_hash.error());
    if (*existing_hash != source_hash) return Fatal{AppError::runtime(conflict_text(files.destination_path))};
    return Copied{source_hash, *existing_hash};
}

// Puts the verified ".part" in place, never over a file that another copy put there meanwhile.
std::optional<AttemptOutcome> move_into_place(const AttemptFiles& files) {
    if (::renameat2(AT_FDCWD, files.part_path.c_str(), AT_FDCWD, files.destination_path.c_str(), RENAME_NOREPLACE) == 0)
        return std::nullopt;
    int err = errno;
    if (err == EINVAL) {
        // A file system without the no-replace rename: look first, then move.
        struct stat st {};
        if (::lstat(files.destination_path.c_str(), &st) == 0) err = EEXIST;
        else if (::rename(files.part_path.c_str(), files.destination_path.c_str()) == 0) return std::nullopt;
        else err = errno;
    }
    if (err == EEXIST) return Fatal{AppError::runtime(conflict_text(files.destination_path))};
    return io_outcome("Nu s-a putut finaliza fișierul copiat", err);
}


}  // namespace

AttemptOutcome run_copy_attempt(const AttemptFiles& files, HashAlgorithm algorithm, AttemptSink& sink,
                                std::int64_t& counted, const CopyHooks& hooks) {
    AlignedBuffer buffer(kCopyBufferSize);
    return run_copy_attempt(files, algorithm, sink, counted, buffer.span(), hooks);
}

AttemptOutcome run_copy_attempt(const AttemptFiles& files, HashAlgorithm algorithm, AttemptSink& sink,
                                std::int64_t& counted, std::span<std::byte> chunk, const CopyHooks& hooks) {
    const fs::path destination(files.destination_path);
    if (has_nul(files.destination_path) || has_nul(files.part_path))
        return outcome_of(io_error_with_context("Creare director destinație eșuată", kNulInPath, ErrorClass::Fatal));
    if (has_nul(files.source_path))
        return outcome_of(io_error_with_context("Deschidere fișier sursă eșuată", kNulInPath, ErrorClass::Fatal));

    auto device_gone = [&] {
        return Retryable{AppError::runtime(std::string(kDeviceGone) + destination.parent_path().string())};
    };
    if (!destination_on_device(files.destination_path, files.destination_device)) return device_gone();

    // The read-back reads whole chunks; the rest of a lent buffer serves the copy's ring.
    const std::span<std::byte> read_back_buffer = chunk.first(std::min(chunk.size(), kChunkSize));
    if (auto settled = settle_existing_destination(files, algorithm, sink, counted, read_back_buffer, hooks.verification_mode))
        return std::move(*settled);

    if (const auto parent = destination.parent_path(); !parent.empty())
        if (auto made = create_durable_folders(parent); !made) return outcome_of(std::move(made.error()));

    auto source = open_source_file(files.source_path);
    if (!source) return outcome_of(std::move(source.error()));
    (void)::posix_fadvise(source->fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    auto part = open_part_file(files.part_path);
    if (!part) return outcome_of(std::move(part.error()));
    if (files.destination_device) {
        struct stat st {};
        if (::fstat(part->fd.get(), &st) != 0) return io_outcome("Citire metadate destinație eșuată", errno);
        if (st.st_dev != *files.destination_device) {
            // Made a moment ago on the disk underneath; ours, and in the wrong place.
            (void)::unlink(files.part_path.c_str());
            return device_gone();
        }
    }

    // A ".part" longer than the source cannot be a prefix of it.
    const std::uint64_t offset = part->size <= source->size ? part->size : 0;
    if (auto cut = truncate_and_seek(part->fd.get(), offset); !cut)
        return io_outcome("Poziționare fișier destinație eșuată", cut.error());

    // The resume point is trusted only as a length: the hash covers the SOURCE's prefix, and the
    // read-back verification finds out whether the ".part" prefix really matches it. The source
    // is read to its end whatever size was recorded when the job was made.
    const auto copy_started = Clock::now();
    auto copied = copy_through_pipeline({source->fd.get(), part->fd.get(), offset, source->size}, algorithm, sink,
                                        counted, chunk);
    if (!copied) return std::move(copied.error());
    const std::string source_hash = std::move(*copied);
    sink.copy_written();

    const auto flush_started = Clock::now();
    if (auto flushed = flush_to_device(part->fd.get()); !flushed)
        return io_outcome("Eroare sync_all pe disc", flushed.error());
    // The descriptor stays open (it holds the lock) until the attempt ends.
    if (hooks.after_flush) hooks.after_flush(files.part_path);

    const auto verify_started = Clock::now();
    sink.enter_verification();

    auto destination_hash = hash_from_device(files.part_path, algorithm, sink, read_back_buffer, hooks.verification_mode, &hooks);
    if (!destination_hash) return std::move(destination_hash.error());

    if (source_hash != *destination_hash)
        return HashMismatch{AppError::runtime("Hash mismatch: sursă=" + source_hash + ", dest=" + *destination_hash)};
    if (auto refused = move_into_place(files)) return std::move(*refused);
    // The new name must survive a power cut as well as the bytes did; should the flush fail,
    // the next attempt finds the file in place and checks it.
    if (auto flushed = flush_folder(destination.parent_path()); !flushed) return outcome_of(std::move(flushed.error()));
    const auto done = Clock::now();
    log::info(kTarget, "Copiat {} ({} B): copiere {} ms, sync {} ms, verificare {} ms", destination.filename().string(),
              source->size, milliseconds(flush_started - copy_started), milliseconds(verify_started - flush_started),
              milliseconds(done - verify_started));
    return Copied{source_hash, *destination_hash};
}

}  // namespace tarnel::transfer
