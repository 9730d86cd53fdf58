#include "transfer/copy_attempt.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include "transfer/attempt_files.hpp"
#include "transfer/file_io.hpp"
#include "transfer/io_error.hpp"
#include "transfer/uncached_reader.hpp"

namespace tarnel::transfer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";
constexpr std::string_view kShortWrite = "failed to write whole buffer";

AttemptOutcome outcome_of(ClassifiedError e) {
    if (e.error_class == ErrorClass::Fatal) return Fatal{std::move(e.error)};
    return Retryable{std::move(e.error)};
}

AttemptOutcome io_outcome(std::string_view context, int errno_value) {
    return outcome_of(io_error_with_context(context, errno_value));
}

AttemptOutcome write_outcome(std::string_view context, int errno_value) {
    if (errno_value == 0) return outcome_of(io_error_with_context(context, kShortWrite, ErrorClass::Retryable));
    return io_outcome(context, errno_value);
}

bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// The new name must survive a power cut as well as the bytes did.
void flush_folder_of(const fs::path& path) {
    const auto parent = path.parent_path();
    UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) (void)flush_to_device(dir.get());
}

}  // namespace

AttemptOutcome run_copy_attempt(const AttemptFiles& files, HashAlgorithm algorithm, AttemptSink& sink,
                                std::int64_t& counted, const CopyHooks& hooks) {
    AlignedBuffer buffer(kChunkSize);
    return run_copy_attempt(files, algorithm, sink, counted, buffer.span(), hooks);
}

AttemptOutcome run_copy_attempt(const AttemptFiles& files, HashAlgorithm algorithm, AttemptSink& sink,
                                std::int64_t& counted, std::span<std::byte> chunk, const CopyHooks& hooks) {
    const fs::path destination(files.destination_path);
    if (has_nul(files.destination_path) || has_nul(files.part_path))
        return outcome_of(io_error_with_context("Creare director destinație eșuată", kNulInPath, ErrorClass::Fatal));
    if (has_nul(files.source_path))
        return outcome_of(io_error_with_context("Deschidere fișier sursă eșuată", kNulInPath, ErrorClass::Fatal));

    if (const auto parent = destination.parent_path(); !parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return io_outcome("Creare director destinație eșuată", ec.value());
    }

    auto source = open_source_file(files.source_path);
    if (!source) return outcome_of(std::move(source.error()));
    (void)::posix_fadvise(source->fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    auto part = open_part_file(files.part_path);
    if (!part) return outcome_of(std::move(part.error()));

    // A ".part" longer than the source cannot be a prefix of it.
    const std::uint64_t offset = part->size <= source->size ? part->size : 0;
    FileHasher source_hasher(algorithm);

    // The resume point is trusted only as a length: the hash covers the SOURCE's prefix, and the
    // read-back verification finds out whether the ".part" prefix really matches it.
    for (std::uint64_t remaining = offset; remaining > 0;) {
        sink.pause_check();
        if (sink.cancelled()) return Cancelled{};
        const std::size_t want = remaining < chunk.size() ? static_cast<std::size_t>(remaining) : chunk.size();
        auto n = read_some(source->fd.get(), chunk.first(want));
        if (!n) return io_outcome("Eroare citire sursă la reluare", n.error());
        if (*n == 0) return Retryable{AppError::runtime("Sursa s-a scurtat în timpul transferului")};
        source_hasher.update(chunk.first(*n));
        remaining -= *n;
    }

    if (auto cut = truncate_and_seek(part->fd.get(), offset); !cut)
        return io_outcome("Poziționare fișier destinație eșuată", cut.error());
    if (static_cast<std::int64_t>(offset) != counted) {
        sink.report_progress(static_cast<std::int64_t>(offset) - counted);
        counted = static_cast<std::int64_t>(offset);
    }

    // The source is read to its end whatever size was recorded when the job was made.
    for (auto position = static_cast<off_t>(offset);;) {
        sink.pause_check();
        if (sink.cancelled()) return Cancelled{};
        auto n = read_some(source->fd.get(), chunk);
        if (!n) return io_outcome("Eroare citire chunk sursă", n.error());
        if (*n == 0) break;
        // The device reads the next chunk while this one is hashed and written.
        (void)::posix_fadvise(source->fd.get(), position + static_cast<off_t>(*n), kChunkSize, POSIX_FADV_WILLNEED);
        source_hasher.update(chunk.first(*n));
        if (auto w = write_all(part->fd.get(), chunk.first(*n)); !w)
            return write_outcome("Eroare scriere chunk destinație", w.error());
        // Writing back as the copy goes keeps the final flush short.
        (void)::sync_file_range(part->fd.get(), position, static_cast<off_t>(*n), SYNC_FILE_RANGE_WRITE);
        position += static_cast<off_t>(*n);
        sink.report_progress(static_cast<std::int64_t>(*n));
        counted += static_cast<std::int64_t>(*n);
    }

    if (auto flushed = flush_to_device(part->fd.get()); !flushed)
        return io_outcome("Eroare sync_all pe disc", flushed.error());
    // The descriptor stays open (it holds the lock) until the attempt ends.
    if (hooks.after_flush) hooks.after_flush(files.part_path);

    const std::string source_hash = std::move(source_hasher).finalize_hex();
    sink.enter_verification();

    auto reader = UncachedReader::open(files.part_path, chunk, hooks.verification_mode);
    if (!reader) return io_outcome("Deschidere verificare eșuată", reader.error());
    if (hooks.verification_path) hooks.verification_path(reader->path());
    FileHasher destination_hasher(algorithm);
    if (sink.cancelled()) return Cancelled{};
    while (true) {
        auto read = reader->next();
        if (!read) return io_outcome("Eroare citire verificare destinație", read.error());
        if (read->empty()) break;
        destination_hasher.update(*read);
        if (sink.cancelled()) return Cancelled{};
    }
    const std::string destination_hash = std::move(destination_hasher).finalize_hex();

    if (source_hash != destination_hash)
        return HashMismatch{AppError::runtime("Hash mismatch: sursă=" + source_hash + ", dest=" + destination_hash)};
    if (::rename(files.part_path.c_str(), files.destination_path.c_str()) != 0)
        return io_outcome("Nu s-a putut finaliza fișierul copiat", errno);
    flush_folder_of(destination);
    return Copied{source_hash, destination_hash};
}

}  // namespace tarnel::transfer
