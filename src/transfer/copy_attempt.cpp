#include "transfer/copy_attempt.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>

#include <sys/file.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "fileio/attempt_files.hpp"
#include "fileio/delivered_mode.hpp"
#include "fileio/delivery.hpp"
#include "fileio/file_io.hpp"
#include "fileio/io_error.hpp"
#include "fileio/lock_holder.hpp"
#include "fileio/ownership.hpp"
#include "fileio/uncached_reader.hpp"
#include "transfer/copy_pipeline.hpp"
#include "fileio/read_behind.hpp"
#include "transfer/reachability.hpp"
#include "util/log.hpp"

namespace tarnel::transfer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";
constexpr std::string_view kTarget = "tarnel_app_lib::transfer::copy";
using Clock = std::chrono::steady_clock;
// How long a lock of another user's on a temporary file is waited out: a moment, in case it is
// a backup tool's passing look.
constexpr auto kForeignLockWait = std::chrono::seconds(3);

long long milliseconds(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }
constexpr std::string_view kDeviceGone = "Unitatea destinației nu mai este conectată: ";

AttemptOutcome io_outcome(std::string_view context, int errno_value) {
    return outcome_of(fileio::io_error_with_context(context, errno_value));
}

bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

std::string changed_text(const std::string& source_path) { return source_changed_message(source_path); }

// The source opened must be the file that the job first found: one changed while an earlier
// attempt read it will not be made whole by copying it again.
std::optional<AttemptOutcome> check_source_at_open(const AttemptFiles& files, const fileio::OpenedFile& source) {
    if (files.source_medium && files.media) {
        const auto medium = files.media->of_open(source.fd.get(), source.status);
        if (!medium || medium->identity != *files.source_medium)
            return Retryable{AppError::runtime(source_elsewhere_message(files.source_path))};
    }
    if (files.source_stamp && !source.stamp.same_on_medium(*files.source_stamp))
        return Fatal{AppError::runtime(changed_text(files.source_path)), 0, true};
    return std::nullopt;
}

// The read-back proves only that the copy equals what was read. What was read is the source
// only when the file opened is, after its last byte, still as it was opened and still the one
// under its name, and every byte of it came: a file cut short, written to or replaced meanwhile,
// or a reader that ended early, fails the attempt.
std::optional<AttemptOutcome> check_source_after_read(const AttemptFiles& files, const fileio::OpenedFile& source,
                                                      std::uint64_t bytes_read) {
    struct stat st {};
    if (::fstat(source.fd.get(), &st) != 0) return io_outcome("Citire metadate sursă eșuată", errno);
    const auto by_name = fileio::stamp_of_path(files.source_path);
    if (fileio::stamp_of(st) != source.stamp || (by_name && *by_name != source.stamp))
        return Retryable{AppError::runtime(changed_text(files.source_path))};
    if (!by_name) return io_outcome("Citire metadate sursă eșuată", errno);
    if (bytes_read != source.size)
        return Retryable{AppError::runtime("Fișierul sursă nu a putut fi citit întreg: s-au citit " +
                                           std::to_string(bytes_read) + " din " + std::to_string(source.size) +
                                           " octeți din " + files.source_path)};
    return std::nullopt;
}

// A file system that holds no file this large: no retry helps, and what was written of it is of
// no use to any later attempt.
Fatal too_large(const AttemptFiles& files, std::uint64_t size, std::uint64_t written) {
    const fs::path destination(files.destination_path);
    return Fatal{AppError::runtime("Fișierul " + destination.filename().string() + " (" + std::to_string(size) +
                                   " octeți) este prea mare pentru sistemul de fișiere al unității destinației (" +
                                   destination.parent_path().string() + "): scrierea a fost refuzată după " +
                                   std::to_string(written) +
                                   " octeți. Alege o destinație formatată cu un sistem de fișiere care ține fișiere "
                                   "mari (exFAT, NTFS, ext4)."),
                 EFBIG, true};
}

std::string taken_away_text(const std::string& name) {
    return "Fișierul temporar " + name + " a fost înlocuit sau mutat de altcineva după ce a fost scris; reiau copia";
}

// A file delivered into the held folder is where the user will find it only while the folder's
// path leads to it: a folder renamed, deleted or swapped meanwhile is walked again at its path and
// the file copied there; a drive pulled is waited for. `discard_part`: the temporary file in the
// folder held is of no use there any more.
AttemptOutcome folder_moved(const fileio::HeldFolder& held, bool discard_part) {
    return StartOver{AppError::runtime("Folderul destinației " + held.path().string() +
                                       " a fost mutat sau șters în timpul copierii; copiez din nou în folderul "
                                       "de la această cale"),
                     discard_part};
}

std::optional<AttemptOutcome> folder_left(const fileio::HeldFolder& held, bool discard_part) {
    switch (held.at_its_path()) {
    case fileio::HeldFolder::AtPath::Held: return std::nullopt;
    case fileio::HeldFolder::AtPath::Moved: return folder_moved(held, discard_part);
    case fileio::HeldFolder::AtPath::Away: break;
    }
    return Retryable{AppError::runtime(std::string(kDeviceGone) + held.path().string())};
}

int folder_flush_error(const CopyHooks& hooks, const fs::path& folder) {
    return hooks.folder_flush_error ? hooks.folder_flush_error(folder) : 0;
}

// The hash of a file read back from its device, or how the reading ended otherwise.
// `hashed` holds what was read back during the copy, the first bytes of the file.
std::expected<std::string, AttemptOutcome> hash_from_device(const fileio::NamedFile& file, fileio::ReadBehind::Hashed hashed,
                                                            AttemptSink& sink, std::span<std::byte> chunk,
                                                            fileio::ReadMode mode, const CopyHooks* hooks) {
    std::function<void(fileio::ReadPath)> path_taken;
    if (hooks) path_taken = hooks->verification_path;
    auto hash = fileio::read_back(file, std::move(hashed.hasher), hashed.offset, chunk,
                                  [&sink] { return sink.cancelled(); }, mode, path_taken);
    if (hash) return std::move(*hash);
    switch (hash.error().kind) {
        case fileio::ReadBackFailure::Kind::Cancelled: return std::unexpected(Cancelled{});
        // Somebody's file under the name is not the copy: the job's own is gone with its name.
        case fileio::ReadBackFailure::Kind::Replaced:
            return std::unexpected(StartOver{AppError::runtime(taken_away_text(file.name)), false});
        case fileio::ReadBackFailure::Kind::Open:
            return std::unexpected(io_outcome("Deschidere verificare eșuată", hash.error().os_error));
        case fileio::ReadBackFailure::Kind::Read: break;
    }
    return std::unexpected(io_outcome("Eroare citire verificare destinație", hash.error().os_error));
}

bool is_the_source(const AttemptFiles& files, const fileio::OpenedFile& source, const struct stat& destination) {
    if (source.stamp.device == destination.st_dev && source.stamp.inode == destination.st_ino) return true;
    if (files.places) return fileio::is_source_itself(files.source_path, files.destination_path, *files.places);
    fileio::PlaceFinder places;
    return fileio::is_source_itself(files.source_path, files.destination_path, places);
}

// Cameras number their files alike on every card, so a file already at the destination may
// well be another card's clip: it is never replaced. When it holds exactly the source's bytes
// the job is done without writing; otherwise the file stays as it is and the job takes another
// name. Nothing when no file is there. The file may also be this job's own copy, moved there by an
// attempt whose flush of the folder then failed (or by a run killed in between): so the folder
// is flushed here too before the job counts as done.
// `at`: the status of the destination's name in the held folder, as just looked at.
std::optional<AttemptOutcome> settle_existing_destination(const AttemptFiles& files, const fileio::HeldFolder& held,
                                                          const std::expected<struct stat, int>& at,
                                                          fileio::HashAlgorithm algorithm, AttemptSink& sink,
                                                          std::int64_t& counted, std::span<std::byte> chunk,
                                                          const CopyHooks& hooks) {
    const std::string name = fileio::name_in_folder(files.destination_path);
    if (!at) {
        const int err = at.error();
        if (err == ENOENT) return std::nullopt;
        const fs::path destination(files.destination_path);
        if (auto hopeless = fileio::hopeless_destination(err, destination, destination.filename().string()))
            return outcome_of(std::move(*hopeless));
        return io_outcome("Citire metadate destinație eșuată", err);
    }
    const struct stat st = *at;
    if (!S_ISREG(st.st_mode)) return NameTaken{};
    auto source = fileio::open_source_file(files.source_path, files.volumes_root);
    if (!source) return outcome_of(std::move(source.error()));
    if (auto changed = check_source_at_open(files, *source)) return changed;
    // Its hashes would agree with themselves while nothing has been copied.
    if (is_the_source(files, *source, st))
        return Fatal{AppError::runtime(fileio::source_itself_message(files.source_path, files.destination_path))};
    if (source->size != static_cast<std::uint64_t>(st.st_size)) return NameTaken{};
    // Another user's file is no copy of the user's, whatever it holds: he may change or remove it.
    if (!fileio::is_users_own(files.destination_path, st)) return NameTaken{};

    // The source is read whole, so the progress follows it from 0.
    sink.report_progress(-counted);
    counted = 0;
    std::uint64_t bytes_read = 0;
    fileio::FileHasher source_hasher(algorithm);
    while (true) {
        sink.pause_check();
        if (sink.cancelled()) return Cancelled{};
        auto n = fileio::read_some(source->fd.get(), chunk);
        if (!n) return io_outcome("Eroare citire chunk sursă", n.error());
        if (*n == 0) break;
        source_hasher.update(chunk.first(*n));
        sink.report_progress(static_cast<std::int64_t>(*n));
        counted += static_cast<std::int64_t>(*n);
        bytes_read += *n;
    }
    if (auto changed = check_source_after_read(files, *source, bytes_read)) return changed;
    const std::string source_hash = std::move(source_hasher).finalize_hex();
    sink.enter_verification();
    // The file looked at, not one put under its name since.
    auto existing_hash = hash_from_device(fileio::NamedFile{held.fd(), name, st.st_dev, st.st_ino},
                                          {fileio::FileHasher(algorithm), 0}, sink, chunk, hooks.verification_mode,
                                          nullptr);
    if (!existing_hash) {
        if (std::holds_alternative<StartOver>(existing_hash.error())) return NameTaken{};
        return std::move(existing_hash.error());
    }
    if (*existing_hash != source_hash) return NameTaken{};
    if (auto flushed = held.flush(folder_flush_error(hooks, held.path())); !flushed)
        return outcome_of(std::move(flushed.error()));
    if (auto left = folder_left(held, false)) return left;
    return Copied{source_hash, *existing_hash, bytes_read};
}

// Puts the verified temporary file in place, never over a file that another copy put there
// meanwhile, and never anything but the file that was written and read back.
std::optional<AttemptOutcome> move_into_place(const AttemptFiles& files, const fileio::HeldFolder& held,
                                              fileio::OpenInFolder part, mode_t delivered, mode_t current,
                                              bool adopt_claim, const CopyHooks& hooks) {
    fileio::DeliverySeams seams;
    seams.after_read_back = hooks.after_read_back;
    if (hooks.in_rename_gap) seams.in_claimed_gap = [&](const std::string& to) { hooks.in_rename_gap(to); };
    if (hooks.in_link_gap) seams.in_linked_gap = [&](const std::string& to) { hooks.in_link_gap(to); };
    seams.after_naming = hooks.after_naming;
    seams.folder_flush_error = folder_flush_error(hooks, held.path());
    auto placed = fileio::put_in_place(held, part, fileio::name_in_folder(files.part_path),
                                       fileio::name_in_folder(files.destination_path), delivered, current, adopt_claim,
                                       seams);
    if (placed) return std::nullopt;
    switch (placed.error().kind) {
        case fileio::DeliveryFailure::Kind::Taken: return NameTaken{true};
        case fileio::DeliveryFailure::Kind::Replaced:
            return StartOver{AppError::runtime(taken_away_text(files.part_path)), false};
        case fileio::DeliveryFailure::Kind::Flush: return outcome_of(std::move(*placed.error().flush));
        case fileio::DeliveryFailure::Kind::DriveGone:
            return Retryable{AppError::runtime(std::string(kDeviceGone) + held.path().string())};
        case fileio::DeliveryFailure::Kind::FolderMoved: return folder_moved(held, !placed.error().named);
        case fileio::DeliveryFailure::Kind::Move: break;
    }
    return io_outcome("Nu s-a putut finaliza fișierul copiat", placed.error().os_error);
}

// The claim, when the copy beside it did not prove to be the source's: it holds nothing.
void drop_left_claim(const AttemptFiles& files, const fileio::HeldFolder& held) {
    const std::string name = fileio::name_in_folder(files.destination_path);
    const auto at = held.stat_at(name);
    if (at && S_ISREG(at->st_mode) && at->st_size == 0 && fileio::is_users_own(files.destination_path, *at))
        (void)::unlinkat(held.fd(), name.c_str(), 0);
}

// Another process copies to this name now: its copy is waited for, and then compared with as any
// file found at the name, so that two copies of one card into one folder do not make two files.
// A lock that another user's process holds is no copy under way: after a short wait the job
// takes the next free name.
AttemptOutcome wait_for_other_copy(const fileio::HeldFolder& held, const std::string& part_name, AttemptSink& sink) {
    const platform::UniqueFd other(::openat(held.fd(), part_name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    const auto deadline = sink.now() + kForeignLockWait;
    // A wait comes first, so that a lock that this one does not conflict with (another program's
    // shared one) costs a moment per attempt, never a spin.
    while (other) {
        sink.pause_check();
        if (sink.cancelled()) return Cancelled{};
        sink.wait_a_moment();
        if (::flock(other.get(), LOCK_SH | LOCK_NB) == 0) break;
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        struct stat st {};
        if (sink.now() >= deadline && ::fstat(other.get(), &st) == 0 &&
            fileio::flock_holder(st) == fileio::LockHolder::OtherUser) {
            log::warn(kTarget, "{} este blocat de procesul altui utilizator; copiez sub alt nume",
                      (held.path() / part_name).string());
            return NameTaken{};
        }
    }
    if (!other) sink.wait_a_moment();
    return StartOver{};
}

AttemptOutcome copy_into_folder(const AttemptFiles& files, const fileio::HeldFolder& held,
                                fileio::HashAlgorithm algorithm, AttemptSink& sink, std::int64_t& counted,
                                std::span<std::byte> chunk, const CopyHooks& hooks);

}  // namespace

void AttemptSink::wait_a_moment() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

std::string source_changed_message(const std::string& source_path) {
    return "Fișierul sursă s-a modificat în timpul copierii: " + source_path +
           ". Copiază-l din nou după ce nu se mai scrie în el.";
}

std::string source_elsewhere_message(const std::string& source_path) {
    return "Cardul sursă nu mai este în cititor: " + source_path +
           " se află acum pe alt card decât cel de pe care a pornit copierea.";
}

AttemptOutcome outcome_of(fileio::ClassifiedError e) {
    if (e.error_class == fileio::ErrorClass::Fatal) return Fatal{std::move(e.error), e.os_error};
    return Retryable{std::move(e.error)};
}

std::optional<AttemptOutcome> settle_at_destination(const AttemptFiles& files, fileio::HashAlgorithm algorithm,
                                                    AttemptSink& sink, std::int64_t& counted,
                                                    std::span<std::byte> buffer, const CopyHooks& hooks) {
    std::optional<fileio::HeldFolder> own;
    const fileio::HeldFolder* held = files.folder;
    if (!held) {
        auto walked = fileio::HeldFolder::hold(fs::path(files.destination_path).parent_path());
        if (!walked) return outcome_of(std::move(walked.error()));
        held = &own.emplace(std::move(*walked));
    }
    return settle_existing_destination(files, *held, held->stat_at(fileio::name_in_folder(files.destination_path)),
                                       algorithm, sink, counted, buffer.first(std::min(buffer.size(), fileio::kChunkSize)), hooks);
}

AttemptOutcome run_copy_attempt(const AttemptFiles& files, fileio::HashAlgorithm algorithm, AttemptSink& sink,
                                std::int64_t& counted, const CopyHooks& hooks) {
    fileio::AlignedBuffer buffer(fileio::kCopyBufferSize);
    return run_copy_attempt(files, algorithm, sink, counted, buffer.span(), hooks);
}

AttemptOutcome run_copy_attempt(const AttemptFiles& files, fileio::HashAlgorithm algorithm, AttemptSink& sink,
                                std::int64_t& counted, std::span<std::byte> chunk, const CopyHooks& hooks) {
    const fs::path destination(files.destination_path);
    if (has_nul(files.destination_path) || has_nul(files.part_path))
        return outcome_of(fileio::io_error_with_context("Creare director destinație eșuată", kNulInPath, fileio::ErrorClass::Fatal));
    if (has_nul(files.source_path))
        return outcome_of(fileio::io_error_with_context("Deschidere fișier sursă eșuată", kNulInPath, fileio::ErrorClass::Fatal));

    const fs::path folder = destination.parent_path();
    auto device_gone = [&] { return Retryable{AppError::runtime(std::string(kDeviceGone) + folder.string())}; };
    if (files.folder) {
        if (files.destination_device && files.folder->device() != *files.destination_device) return device_gone();
        return copy_into_folder(files, *files.folder, algorithm, sink, counted, chunk, hooks);
    }
    // The folder is there for every file of a batch but the first: one look at it then suffices.
    struct stat folder_st {};
    if (!folder.empty() && ::stat(folder.c_str(), &folder_st) == 0 && S_ISDIR(folder_st.st_mode)) {
        if (files.destination_device && folder_st.st_dev != *files.destination_device) return device_gone();
    } else {
        if (!destination_on_device(files.destination_path, files.destination_device)) return device_gone();
    }
    // Made before anything is looked for in it: a folder just made holds nothing to settle. One
    // that is there is walked too, so no link of another user's on the way is written through.
    auto held = fileio::HeldFolder::hold(folder);
    if (!held) return outcome_of(std::move(held.error()));
    if (files.destination_device && held->device() != *files.destination_device) return device_gone();
    return copy_into_folder(files, *held, algorithm, sink, counted, chunk, hooks);
}

namespace {

AttemptOutcome copy_into_folder(const AttemptFiles& files, const fileio::HeldFolder& held,
                                fileio::HashAlgorithm algorithm, AttemptSink& sink, std::int64_t& counted,
                                std::span<std::byte> chunk, const CopyHooks& hooks) {
    const fs::path destination(files.destination_path);
    const std::string part_name = fileio::name_in_folder(files.part_path);
    auto device_gone = [&] { return Retryable{AppError::runtime(std::string(kDeviceGone) + held.path().string())}; };

    // The read-back reads whole chunks; the rest of a lent buffer serves the copy's ring, but
    // for its last chunk, with which a large file is read back while it is copied.
    const std::span<std::byte> read_back_buffer = chunk.first(std::min(chunk.size(), fileio::kChunkSize));
    const bool room_to_read_behind = chunk.size() >= fileio::kCopyBufferSize;
    const std::span<std::byte> ring = room_to_read_behind ? chunk.first(chunk.size() - fileio::kChunkSize) : chunk;
    const auto left = fileio::finish_left_delivery(held, fileio::name_in_folder(files.destination_path), part_name);
    const bool adopt_claim = left.claim_to_adopt;
    if (!adopt_claim)
        if (auto settled = settle_existing_destination(files, held, left.at_final, algorithm, sink, counted,
                                                       read_back_buffer, hooks)) {
            if (std::holds_alternative<Copied>(*settled))
                fileio::finish_settled(held, fileio::name_in_folder(files.destination_path), part_name);
            return std::move(*settled);
        }

    auto source = fileio::open_source_file(files.source_path, files.volumes_root);
    if (!source) return outcome_of(std::move(source.error()));
    if (auto changed = check_source_at_open(files, *source)) return std::move(*changed);
    // A file that the kernel's first read-ahead covers gains nothing from a larger one.
    if (source->size > fileio::kFirstReadAhead) (void)::posix_fadvise(source->fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    const mode_t delivered = fileio::delivered_mode(
        source->mode, files.creation_mask ? *files.creation_mask : fileio::file_creation_mask());
    auto part = held.open_part(part_name, delivered);
    if (!part) {
        if (part.error().os_error == EWOULDBLOCK) return wait_for_other_copy(held, part_name, sink);
        if (fileio::is_taken_part(part.error())) return NameTaken{};
        // A folder deleted under the job refuses every name in it: the name is not to blame.
        if (auto left = folder_left(held, false)) return std::move(*left);
        if (auto hopeless = fileio::hopeless_destination(part.error().os_error, files.part_path, destination.filename().string()))
            return outcome_of(std::move(*hopeless));
        return outcome_of(std::move(part.error()));
    }
    if (part->size == 0) {
        if (hooks.after_part_made) hooks.after_part_made(files.destination_path);
        // Another copy of the same card (another instance) may have delivered the file since the
        // look at its name (over its claim, where the driver needs one), and taken its temporary
        // file away with it: it is compared with, not copied again under the next name.
        const auto now_there = held.stat_at(fileio::name_in_folder(files.destination_path));
        const auto& at_destination = left.at_final;
        if (now_there && (!at_destination || now_there->st_ino != at_destination->st_ino ||
                          now_there->st_size != at_destination->st_size)) {
            part->fd.reset();
            held.remove_part(part_name);
            return StartOver{};
        }
    }
    if (!held.on_its_mount(part->fd.get(), part->stamp.device)) {
        // Made a moment ago on another file system; ours, and in the wrong place.
        (void)::unlinkat(held.fd(), part_name.c_str(), 0);
        return device_gone();
    }

    // A ".part" longer than the source cannot be a prefix of it: the copy starts over in a new
    // one, which needs no cut. Some drivers (FAT through FUSE) refuse to cut a file opened again,
    // or to write after the cut.
    if (part->size > source->size) {
        part->fd.reset();
        held.remove_part(part_name);
        auto fresh = held.open_part(part_name, delivered);
        if (!fresh) {
            if (fileio::is_taken_part(fresh.error())) return NameTaken{};
            return outcome_of(std::move(fresh.error()));
        }
        *part = std::move(*fresh);
    }
    const std::uint64_t offset = part->size <= source->size ? part->size : 0;
    // A ".part" just made is empty and its descriptor at 0: nothing to cut or move.
    if (part->size != 0)
        if (auto cut = fileio::truncate_and_seek(part->fd.get(), offset); !cut)
            return io_outcome("Poziționare fișier destinație eșuată", cut.error());
    // The file written is the file read back and moved: another one under its name is not it.
    const fileio::NamedFile written{held.fd(), part_name, part->stamp.device, part->stamp.inode};

    // The resume point is trusted only as a length: the hash covers the SOURCE's prefix, and the
    // read-back verification finds out whether the ".part" prefix really matches it. The source
    // is read to its end whatever size was recorded when the job was made.
    const auto copy_started = Clock::now();
    // The copy waits for a chunk's write-back only from its third chunk on: a copy of fewer has
    // nothing to read back before its flush.
    std::optional<fileio::ReadBehind> behind;
    if (room_to_read_behind && source->size > offset + 2 * fileio::kChunkSize)
        behind.emplace(written, algorithm, chunk.last(fileio::kChunkSize), hooks.before_read_behind);
    PipelineFiles pipeline{source->fd.get(), part->fd.get(), offset, source->size};
    if (behind || hooks.on_device)
        pipeline.on_device = [&behind, &hooks](std::uint64_t end) {
            if (behind) behind->on_device(end);
            if (hooks.on_device) hooks.on_device(end);
        };
    auto copied = copy_through_pipeline(pipeline, algorithm, sink, counted, ring);
    if (!copied) {
        if (auto* fatal = std::get_if<Fatal>(&copied.error()); fatal && fatal->os_error == EFBIG)
            return too_large(files, source->size, static_cast<std::uint64_t>(std::max<off_t>(
                                                      0, ::lseek(part->fd.get(), 0, SEEK_CUR))));
        return std::move(copied.error());
    }
    const std::string source_hash = std::move(*copied);
    // The ".part" ends where the copy stopped: the resume prefix and every byte written after it,
    // which is what the copy counted.
    const auto copied_bytes = static_cast<off_t>(counted);
    if (auto changed = check_source_after_read(files, *source, static_cast<std::uint64_t>(copied_bytes)))
        return std::move(*changed);
    sink.copy_written();

    const auto flush_started = Clock::now();
    if (auto flushed = fileio::flush_to_device(part->fd.get()); !flushed)
        return io_outcome("Eroare sync_all pe disc", flushed.error());
    // The descriptor stays open (it holds the lock) until the attempt ends.
    if (hooks.after_flush) hooks.after_flush(files.part_path);

    const auto verify_started = Clock::now();
    sink.enter_verification();

    // What was read during the copy counts only now that the flush has succeeded.
    fileio::ReadBehind::Hashed hashed = behind ? behind->finish() : fileio::ReadBehind::Hashed{fileio::FileHasher(algorithm), 0};
    auto destination_hash = hash_from_device(written, std::move(hashed), sink, read_back_buffer,
                                             hooks.verification_mode, &hooks);
    if (!destination_hash) {
        // A folder deleted or renamed away takes the temporary name with it: the name is not to blame.
        if (!std::holds_alternative<Cancelled>(destination_hash.error()))
            if (auto left = folder_left(held, true)) return std::move(*left);
        // Some drivers (FAT through FUSE) spoil a file that a killed run left and this one
        // reopened, and then refuse to read it back: the copy starts over from nothing, once.
        if (offset > 0 && (std::holds_alternative<Retryable>(destination_hash.error()) ||
                           std::holds_alternative<Fatal>(destination_hash.error()))) {
            const auto& failure = std::holds_alternative<Retryable>(destination_hash.error())
                                      ? std::get<Retryable>(destination_hash.error()).error
                                      : std::get<Fatal>(destination_hash.error()).error;
            return StartOver{failure, true};
        }
        return std::move(destination_hash.error());
    }

    if (source_hash != *destination_hash) {
        if (adopt_claim) drop_left_claim(files, held);
        return HashMismatch{AppError::runtime("Hash mismatch: sursă=" + source_hash + ", dest=" + *destination_hash)};
    }
    if (auto refused = move_into_place(files, held, {part->fd.get(), part->stamp.device, part->stamp.inode},
                                        delivered, part->mode, adopt_claim, hooks))
        return std::move(*refused);
    // A line for each of thousands of small files would cost them more than it tells.
    if (source->size > fileio::kCopyRingSize) {
        const auto done = Clock::now();
        log::info(kTarget, "Copiat {} ({} B): copiere {} ms, sync {} ms, verificare {} ms",
                  destination.filename().string(), source->size, milliseconds(flush_started - copy_started),
                  milliseconds(verify_started - flush_started), milliseconds(done - verify_started));
    }
    return Copied{source_hash, *destination_hash, static_cast<std::uint64_t>(copied_bytes)};
}

}  // namespace

}  // namespace tarnel::transfer
