#include "transfer/engine.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio/attempt_files.hpp"
#include "fileio/delivered_mode.hpp"
#include "fileio/destination_claim.hpp"
#include "fileio/file_io.hpp"
#include "fileio/free_name.hpp"
#include "fileio/held_folder.hpp"
#include "fileio/same_file.hpp"
#include "jobs/progress.hpp"
#include "platform/unique_fd.hpp"
#include "transfer/batch_uploads.hpp"
#include "transfer/leftover_parts.hpp"
#include "transfer/reachability.hpp"
#include "util/log.hpp"
#include "volumes/volume_list.hpp"

namespace tarnel::transfer {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "tarnel_app_lib::transfer::engine";
constexpr std::uint32_t kMaxRetries = 5;
constexpr auto kStep = 100ms;
constexpr auto kDevicePoll = 2s;
constexpr auto kDeviceWaitLimit = 600s;
// Past this many names taken in one folder something other than files is answering.
constexpr unsigned kMaxNumber = 100000;
// Times a job's copy may start again because its file was taken from under its name.
constexpr unsigned kMaxStartsOver = 3;
constexpr std::string_view kUnrecorded =
    "Copia a fost verificată, dar rezultatul nu a putut fi salvat în istoric.";

void report_copy_progress(jobs::JobProgress& progress, app::App& app, std::int64_t delta) {
    jobs::report_job_progress(progress, app, delta, jobs::kLabelCopying);
}

// The attempt's view of its job: the batch's flags, the job's progress record and reporter.
class JobSink final : public AttemptSink {
public:
    JobSink(app::App& app, const BatchRun& run, std::shared_ptr<jobs::JobProgress> progress,
            const jobs::JobProgressReporter& reporter, const db::TransferJob* next)
        : app_(app), run_(run), progress_(std::move(progress)), reporter_(reporter), next_(next) {}

    bool cancelled() const override { return run_.cancel->is_raised(); }

    // The descriptors of the attempt stay open while it waits.
    void pause_check() override { (void)jobs::wait_while_paused(reporter_, *run_.sleeper); }

    void report_progress(std::int64_t delta) override { report_copy_progress(*progress_, app_, delta); }

    // The row is committed while the read-back starts.
    void enter_verification() override {
        jobs::set_job_stage_later(jobs::LockedJobProgress(*progress_), app_, db::JobStatus::Verifying, "Verificare hash…");
    }

    // While this file's flush waits for the destination, the card starts on the next one's first
    // chunks. Only the source is read ahead: the verification reads nothing that is cached.
    void copy_written() override {
        if (!next_ || prefetched_) return;
        prefetched_ = true;
        const platform::UniqueFd fd(::open(next_->source_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
        // Anything but a regular file refuses the advice (a pipe, a folder) or is refused by its own
        // job before a byte is read: nothing to tell apart first.
        if (fd) (void)::posix_fadvise(fd.get(), 0, static_cast<off_t>(fileio::kCopyRingSize), POSIX_FADV_WILLNEED);
    }

    void wait_a_moment() override { run_.sleeper->sleep_for(kStep); }
    std::chrono::steady_clock::time_point now() const override { return run_.clock->now(); }

private:
    app::App& app_;
    const BatchRun& run_;
    std::shared_ptr<jobs::JobProgress> progress_;
    const jobs::JobProgressReporter& reporter_;
    const db::TransferJob* next_;
    bool prefetched_ = false;
};

enum class Wait { Done, Cancelled };

// Sleeps `total` in 100 ms steps, looking at the cancel flag before each step and after the last.
Wait sleep_cancellable(const BatchRun& run, std::chrono::milliseconds total) {
    for (auto slept = 0ms; slept < total; slept += kStep) {
        if (run.cancel->is_raised()) return Wait::Cancelled;
        run.sleeper->sleep_for(kStep);
    }
    return run.cancel->is_raised() ? Wait::Cancelled : Wait::Done;
}

enum class DeviceWait { Back, TimedOut, Cancelled };

// The card and the drive a job was planned for are both there (a source that changed on its own
// card counts as there: the next attempt fails it). A destination folder renamed or deleted on a
// drive that is still there is nothing to wait for: the next attempt makes it again at its path.
bool job_reachable(const db::TransferJob& job, const JobSource* source, DestinationDrive& drive,
                   fileio::MediumFinder& media) {
    return source_state(job.source_path, source, media) != SourceState::Away &&
           destination_on_drive(job.destination_path, drive, media);
}

DeviceWait wait_for_device(const BatchRun& run, const db::TransferJob& job, const JobSource* source,
                           DestinationDrive& drive, fileio::MediumFinder& media,
                           const jobs::JobProgressReporter& reporter) {
    reporter.state(jobs::kStateWaiting);
    const auto started = run.clock->now();
    while (true) {
        if (job_reachable(job, source, drive, media)) {
            reporter.state(jobs::kStateRunning);
            return DeviceWait::Back;
        }
        if (run.clock->now() - started > kDeviceWaitLimit) return DeviceWait::TimedOut;
        if (sleep_cancellable(run, kDevicePoll) == Wait::Cancelled) return DeviceWait::Cancelled;
    }
}

// A job whose own card did not come back while a file of its name lies on another one.
std::string card_not_back_text(const db::TransferJob& job) {
    return "Cardul de pe care a pornit copierea nu a revenit: " + job.source_path +
           " se află acum pe alt card, iar fișierul lui nu a fost copiat. Introdu cardul inițial și copiază din "
           "nou.";
}

bool source_on_other_medium(const db::TransferJob& job, const JobSource* source, fileio::MediumFinder& media) {
    struct stat st {};
    return ::stat(job.source_path.c_str(), &st) == 0 && source_state(job.source_path, source, media) == SourceState::Away;
}

// What a batch learns once of each folder it copies into.
struct DestinationFolder {
    std::string path;
    DestinationDrive drive;
    long name_limit = 255;
    // Walked at its first job and held for the batch, walked again after its drive was away or
    // once its path no longer leads to it.
    std::optional<fileio::HeldFolder> held;
    // Where it lies, for the claims on names in it: a folder reached by two paths, or spelled in
    // two cases on a drive that finds names in any case, is one folder.
    std::optional<fileio::Place> place;
    // The last copy into it ended with the folder still at its path, a moment ago: the next job
    // need not look again before it writes (its own delivery looks).
    bool at_path_just_now = false;
};

// Where the planned `destination` stands in the series of names numbered from `named_as_source`;
// 1 for a name out of that series.
unsigned planned_number(const std::string& named_as_source, const std::string& destination, std::size_t name_limit) {
    // A batch numbers a name past as many files of that name as it holds.
    constexpr unsigned kPlannedAtMost = 1000;
    if (destination == named_as_source) return 1;
    for (unsigned number = 2; number <= kPlannedAtMost; ++number)
        if (fileio::delivery_path(named_as_source, number, name_limit) == destination) return number;
    return 1;
}

// Runs attempts until the job is done; its hashes, or the error that fails it. `claim` holds the
// planned destination for this job, or is empty when another job holds it.
Result<Copied> run_local_job(const BatchRun& run, const db::TransferJob& job, DestinationFolder& folder,
                             fileio::PlaceFinder& places, fileio::MediumFinder& media,
                             const std::filesystem::path& volumes_root, jobs::JobProgress& progress, JobSink& sink,
                             const jobs::JobProgressReporter& reporter, std::span<std::byte> buffer,
                             std::optional<fileio::DestinationClaim> claim) {
    const std::string part_path = fileio::part_path_for(job.destination_path, folder.name_limit);
    AttemptFiles files{job.source_path, job.destination_path, part_path, folder.drive.device};
    files.places = &places;
    files.volumes_root = volumes_root;
    files.creation_mask = run.creation_mask;
    const auto recorded = run.sources.find(job.id);
    const JobSource* source = recorded == run.sources.end() ? nullptr : &recorded->second;
    if (source) {
        // What the batch was planned from is what every attempt must find.
        files.media = &media;
        files.source_medium = source->medium;
        files.source_stamp = fileio::FileStamp{.size = source->file_size, .mtime_ns = source->modified_ns};
    }
    std::uint32_t attempt = 0;
    bool tried = false;
    bool corrupted_once = false;
    unsigned started_over = 0;
    std::int64_t counted = 0;
    const auto name_limit = static_cast<std::size_t>(folder.name_limit);

    // Only the program's own temporary file: anything else at its path is somebody's.
    auto remove_part = [&] {
        if (folder.held) folder.held->remove_part(fileio::name_in_folder(files.part_path));
        else fileio::remove_part_file(files.part_path);
    };
    // The temporary file holds this source's verified copy, which another file beat to its name.
    bool carrying = false;
    // Numbered from the source's own name, which the batch may have numbered already.
    const std::string named_as_source =
        job.destination_path.substr(0, job.destination_path.rfind('/') + 1) + job.file_name;
    // Of the name the job copies to, in the series of fileio::delivery_path.
    const unsigned planned = planned_number(named_as_source, job.destination_path, name_limit);
    unsigned number = planned;
    std::optional<fileio::DestinationClaim> numbered_claim = std::move(claim);
    // The names the batch passed over for this job are yet to be compared with the source.
    bool names_below_compared = planned <= 1;
    auto move_row_to = [&](const std::string& destination) {
        files.destination_path = destination;
        jobs::row_written(run.db->update_job_destination(job.id, files.destination_path), jobs::RowKind::Job, job.id,
                          "destination");
        (void)jobs::emit_id_event(*run.app, jobs::kEventJobChanged, job.id);
    };
    // The next name in the folder that no job of this process holds; the row follows.
    auto take_next_name = [&]() -> Result<> {
        std::optional<fileio::DestinationClaim> claim;
        std::string candidate;
        while (!claim) {
            if (++number > kMaxNumber)
                return fail_runtime("Nu s-a găsit un nume liber pentru " + job.destination_path);
            candidate = fileio::delivery_path(named_as_source, number, name_limit);
            if (candidate == files.destination_path) continue;
            if (auto taken = fileio::DestinationClaim::take(folder.place, candidate)) claim.emplace(std::move(*taken));
        }
        std::string part_path = fileio::part_path_for(candidate, folder.name_limit);
        // It resumes whole under the new name; where it cannot be moved, it serves nobody.
        if (carrying && !(folder.held && folder.held->move_name(fileio::name_in_folder(files.part_path),
                                                                 fileio::name_in_folder(part_path)))) {
            remove_part();
            carrying = false;
        }
        log::info(kTarget, "{} este luat de alt fișier sau transfer; copiez ca {}", files.destination_path, candidate);
        files.part_path = std::move(part_path);
        numbered_claim.reset();
        numbered_claim.emplace(std::move(*claim));
        move_row_to(candidate);
        return {};
    };
    // A file with the source's bytes at a name the batch numbered this job past is this job's copy
    // already: the job ends there rather than adding a duplicate under a higher number.
    auto compare_names_below = [&]() -> std::optional<AttemptOutcome> {
        // On a drive that is away nothing can be told; the attempt waits for it first.
        if (!destination_on_device(files.destination_path, folder.drive.device)) return std::nullopt;
        const auto source = fileio::stamp_of_path(job.source_path);
        for (unsigned below = 1; below < planned && source; ++below) {
            AttemptFiles there = files;
            there.destination_path = fileio::delivery_path(named_as_source, below, name_limit);
            struct stat st {};
            // Only a file of the same size can hold the same bytes; no other is read.
            if (::lstat(there.destination_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
                static_cast<std::uint64_t>(st.st_size) != source->size)
                continue;
            auto settled = settle_at_destination(there, run.hash_algorithm, sink, counted, buffer, run.hooks);
            if (!settled || std::holds_alternative<NameTaken>(*settled)) continue;
            if (std::holds_alternative<Copied>(*settled)) move_row_to(there.destination_path);
            return settled;
        }
        names_below_compared = true;
        return std::nullopt;
    };
    // `looked`: the folder was found at its path a moment ago, by the job before this attempt.
    auto run_attempt = [&](bool looked) -> AttemptOutcome {
        // A drive back under another number: the folder held is the one it had before. A folder
        // renamed or deleted under its path is walked again there before anything is written.
        if (folder.held && ((folder.drive.device && folder.held->device() != *folder.drive.device) ||
                            (!looked && folder.held->at_its_path() != fileio::HeldFolder::AtPath::Held))) {
            files.folder = nullptr;
            folder.held.reset();
        }
        if (!folder.held) {
            auto held = fileio::HeldFolder::hold(folder.path);
            if (!held) return outcome_of(std::move(held.error()));
            folder.held.emplace(std::move(*held));
        }
        files.folder = &*folder.held;
        if (!names_below_compared)
            if (auto settled = compare_names_below()) return std::move(*settled);
        auto outcome = run_copy_attempt(files, run.hash_algorithm, sink, counted, buffer, run.hooks);
        folder.at_path_just_now = std::holds_alternative<Copied>(outcome);
        return outcome;
    };
    auto cancel_job = [&]() -> Result<Copied> {
        // A drive away keeps the file until it is back.
        if (destination_on_drive(files.destination_path, folder.drive, media)) remove_part();
        else remove_part_when_back(files.part_path, folder.drive);
        report_copy_progress(progress, *run.app, -counted);
        return fail_runtime("Transfer anulat");
    };

    // Another job of this process is delivering a file to the planned name (the same card
    // started twice): its file is waited for and then compared with, as any file found there.
    if (!numbered_claim) {
        log::info(kTarget, "{} este în curs de copiere de alt transfer; aștept să se termine", job.destination_path);
        auto waited = fileio::DestinationClaim::take_when_free(
            folder.place, files.destination_path,
            [&] {
                sink.pause_check();
                return run.cancel->is_raised();
            },
            kStep);
        // Nothing of its own is there yet: what is at its temporary name is the other job's.
        if (!waited) return fail_runtime("Transfer anulat");
        numbered_claim.emplace(std::move(*waited));
    }

    while (true) {
        const bool folder_looked = std::exchange(folder.at_path_just_now, false);
        // Taken once, before the first attempt that can read the source: every later attempt
        // must find the same file.
        if (!files.source_stamp) files.source_stamp = fileio::stamp_of_path(job.source_path);
        // A drive taken back under another number is that drive for every attempt after.
        files.destination_device = folder.drive.device;
        // Another card in the reader, or another drive where the destination's was, is waited
        // out as a pulled one is: nothing is read from the one or written to the other.
        AttemptOutcome outcome = Cancelled{};
        // The first attempt finds out itself, of the very file it opens, whether it is the one on
        // the job's card, unchanged; only after an attempt is the card looked for again.
        const SourceState state = tried ? source_state(job.source_path, source, media) : SourceState::Here;
        tried = true;
        if (state == SourceState::Changed) {
            // A copy of a file that changed can never complete: its temporary file serves nobody.
            remove_part();
            return fail_runtime(source_changed_message(job.source_path));
        }
        if (state == SourceState::Away)
            outcome = Retryable{AppError::runtime(source_elsewhere_message(job.source_path))};
        else if (!destination_on_drive(files.destination_path, folder.drive, media))
            outcome = Retryable{AppError::runtime("Unitatea destinației nu mai este conectată: " +
                                                  std::filesystem::path(files.destination_path).parent_path().string())};
        else
            outcome = run_attempt(folder_looked);
        if (auto* copied = std::get_if<Copied>(&outcome)) return std::move(*copied);
        if (auto* again = std::get_if<StartOver>(&outcome)) {
            if (again->discard_part) remove_part();
            if (!again->error) continue;
            if (++started_over > kMaxStartsOver) return fail(std::move(*again->error));
            log::warn(kTarget, "{}: {}", job.file_name, again->error->display());
            continue;
        }
        if (auto* taken = std::get_if<NameTaken>(&outcome)) {
            // A temporary file of its own for a name somebody's file holds serves no later job:
            // it would be left hidden beside that file for good.
            if (!taken->verified && !carrying) remove_part();
            carrying = carrying || taken->verified;
            if (auto moved = take_next_name(); !moved) return fail(std::move(moved.error()));
            continue;
        }
        carrying = false;
        if (std::holds_alternative<Cancelled>(outcome)) return cancel_job();
        if (auto* fatal = std::get_if<Fatal>(&outcome)) {
            // A ".part" left on a full drive keeps it full: the smaller files after it would fail too.
            if (fatal->os_error == ENOSPC || fatal->discard_part) remove_part();
            return fail(std::move(fatal->error));
        }
        if (auto* mismatch = std::get_if<HashMismatch>(&outcome)) {
            remove_part();
            if (corrupted_once) {
                report_copy_progress(progress, *run.app, -counted);
                return fail(std::move(mismatch->error));
            }
            log::warn(kTarget, "Copie coruptă pentru {}; reiau de la zero", job.file_name);
            corrupted_once = true;
            continue;
        }
        auto& retryable = std::get<Retryable>(outcome);
        if (attempt >= kMaxRetries) {
            if (source_on_other_medium(job, source, media)) return fail_runtime(card_not_back_text(job));
            return fail(std::move(retryable.error));
        }
        ++attempt;
        log::warn(kTarget, "Eroare I/O la {} (încercarea {}/{}): {}", job.file_name, attempt, kMaxRetries,
                  retryable.error.display());
        if (!job_reachable(job, source, folder.drive, media)) {
            // What was held may be the folder of the drive as it was before it went: it is let
            // go whatever ends the wait, so the drive can be taken off meanwhile.
            const auto waited = wait_for_device(run, job, source, folder.drive, media, reporter);
            files.folder = nullptr;
            folder.held.reset();
            switch (waited) {
            case DeviceWait::Back: continue;
            case DeviceWait::TimedOut:
                if (source_on_other_medium(job, source, media)) return fail_runtime(card_not_back_text(job));
                return fail(std::move(retryable.error));
            case DeviceWait::Cancelled: return cancel_job();
            }
        }
        const auto pause = std::chrono::seconds(1u << std::min<std::uint32_t>(attempt, 4));
        if (sleep_cancellable(run, pause) == Wait::Cancelled) return cancel_job();
    }
}

void record_failure(db::Database& database, const std::string& job_id, const std::string& message) {
    jobs::row_written(database.fail_job(job_id, message), jobs::RowKind::Job, job_id, "FAILED");
}

// A job's end, counted and evented once its row is committed, with the start of the job after it
// (`next_id`, empty for none) in the same commit. A copy whose success the history could not keep
// is not counted as done.
void write_job_end(app::App& app, db::Database& database, std::shared_ptr<jobs::BatchProgress> batch,
                   const std::string& id, const std::string& next_id, const Result<Copied>& result,
                   std::shared_ptr<std::atomic<bool>> next_announced) {
    const bool has_next = !next_id.empty();
    const bool recorded =
        result && jobs::row_written(has_next ? database.complete_job_and_start(id, result->bytes, result->source_hash,
                                                                              result->destination_hash, next_id)
                                             : database.complete_job(id, result->bytes, result->source_hash,
                                                                     result->destination_hash),
                                    jobs::RowKind::Job, id, "COMPLETED");
    bool started = recorded && has_next;
    if (!recorded) {
        const std::string message =
            result ? AppError::runtime(std::string(kUnrecorded)).display() : result.error().display();
        if (has_next)
            started = jobs::row_written(database.fail_job_and_start(id, message, next_id), jobs::RowKind::Job, id, "FAILED");
        // Without a next job, or when the joint write failed, the failure is written alone.
        if (!started) record_failure(database, id, message);
    }
    if (has_next && !started)
        jobs::row_written(database.update_job_progress(next_id, 0, db::JobStatus::Copying), jobs::RowKind::Job, next_id,
                          "COPYING");
    const bool uncounted = result && !recorded;
    database.after_commit([&app, batch = std::move(batch), id, next_id, uncounted, next_announced = std::move(next_announced)] {
        // Counted done when it ended; a success that the history lost is a failure after all.
        if (uncounted) {
            batch->completed_files.fetch_sub(1);
            batch->failed_files.fetch_add(1);
        }
        (void)jobs::emit_id_event(app, jobs::kEventJobChanged, id);
        if (!next_id.empty()) (void)jobs::emit_id_event(app, jobs::kEventJobChanged, next_id);
        if (next_announced) next_announced->store(true, std::memory_order_release);
    });
}

// Committed before the next job begins, so that a kill loses the row of the job in flight at most:
// a row left QUEUED beside a whole file reads CANCELLED at the next start. Queued and waited for,
// so that it shares one commit with the job's own stage rows still queued.
void record_job_end(app::App& app, db::Database& database, std::shared_ptr<jobs::BatchProgress> batch,
                    std::string id, std::string next_id, Result<Copied> result,
                    std::shared_ptr<std::atomic<bool>> next_announced) {
    database.later([&app, &database, batch = std::move(batch), id = std::move(id), next_id = std::move(next_id),
                    result = std::move(result), next_announced = std::move(next_announced)] {
        write_job_end(app, database, batch, id, next_id, result, next_announced);
    });
    database.wait_for_writes();
}

}  // namespace

void run_transfer_batch(BatchRun run) {
    app::App& app = *run.app;
    if (!run.creation_mask) run.creation_mask = fileio::file_creation_mask();
    db::Database& database = *run.db;
    std::uint64_t total_bytes = 0;
    for (const auto& job : run.jobs) total_bytes += job.file_size;
    auto batch = std::make_shared<jobs::BatchProgress>(run.batch_id, total_bytes, run.jobs.size(), run.clock);

    std::vector<const db::TransferJob*> local_jobs;
    BatchUploadsRun cloud{&app, run.db, batch, run.cancel, run.control, run.drive, {}, std::nullopt, {}};
    for (const auto& job : run.jobs) {
        if (job.destination_type == "cloud") cloud.jobs.push_back(job);
        else if (auto refused = run.refusals.find(job.id); refused != run.refusals.end()) {
            // Its destination can never hold it: failed before anything is written, and the
            // batch's other files go on.
            batch->failed_files.fetch_add(1);
            record_failure(database, job.id, AppError::runtime(refused->second).display());
            (void)jobs::emit_id_event(app, jobs::kEventJobChanged, job.id);
        } else local_jobs.push_back(&job);
    }
    std::thread uploads;
    if (!cloud.jobs.empty()) {
        try {
            uploads = std::thread(run_batch_uploads, cloud);
        } catch (const std::system_error&) {
            // Without a thread of their own the uploads run first; none is left uncounted.
            run_batch_uploads(std::move(cloud));
        }
    }

    // Devices are taken before the first byte is copied, so that a drive pulled later is noticed
    // even when its job has not begun yet.
    fileio::MediumFinder media;
    fileio::PlaceFinder places;
    std::map<std::string, DestinationFolder> folders;
    std::vector<DestinationFolder*> job_folders;
    job_folders.reserve(local_jobs.size());
    for (const auto* job : local_jobs) {
        const std::filesystem::path folder = std::filesystem::path(job->destination_path).parent_path();
        auto [at, added] = folders.try_emplace(folder.string());
        if (added) {
            at->second.path = folder.string();
            at->second.drive = drive_of_folder(folder, media);
            at->second.name_limit = fileio::name_limit_of(folder);
            at->second.place = places.folder(folder.string());
        }
        job_folders.push_back(&at->second);
    }

    fileio::AlignedBuffer buffer(fileio::kCopyBufferSize);
    // Where the batch's cards lie, found once: each open of a source then reads no mount table.
    const std::filesystem::path volumes_root = volumes::volumes_root(run.app->settings);
    bool started = false;   // the job's COPYING row and its event go with the end of the one before
    std::shared_ptr<std::atomic<bool>> announced;   // raised by that event
    for (std::size_t i = 0; i < local_jobs.size(); ++i) {
        const db::TransferJob& job = *local_jobs[i];
        if (run.cancel->is_raised()) {
            for (std::size_t j = i; j < local_jobs.size(); ++j) {
                record_failure(database, local_jobs[j]->id, jobs::kCancelledByUser);
                batch->failed_files.fetch_add(1);
            }
            break;
        }
        if (!started) {
            jobs::row_written(database.update_job_progress(job.id, 0, db::JobStatus::Copying), jobs::RowKind::Job, job.id,
                              "COPYING");
            (void)jobs::emit_id_event(app, jobs::kEventJobChanged, job.id);
        }

        auto progress = std::make_shared<jobs::JobProgress>(job.id, job.file_name, batch, run.db);
        progress->announced = announced;
        const jobs::JobProgressReporter reporter(app, progress, run.cancel, run.control, job.id, std::string(jobs::kLabelCopying));
        JobSink sink(app, run, progress, reporter, i + 1 < local_jobs.size() ? local_jobs[i + 1] : nullptr);

        Result<Copied> result = [&]() -> Result<Copied> {
            // Held for the whole job, waits included, so no other batch of this process writes
            // the same ".part" meanwhile; a name held so is taken, as one on disk is.
            return run_local_job(run, job, *job_folders[i], places, media, volumes_root, *progress, sink, reporter, buffer.span(),
                                 fileio::DestinationClaim::take(job_folders[i]->place, job.destination_path));
        }();

        // The end of a job and the start of the next share one commit: a batch of many small files
        // would otherwise spend as long on its rows as on its bytes.
        const db::TransferJob* next =
            i + 1 < local_jobs.size() && !run.cancel->is_raised() ? local_jobs[i + 1] : nullptr;
        // Counted at once, so that the next job's progress counts this one as ended.
        (result ? batch->completed_files : batch->failed_files).fetch_add(1);
        announced = next ? std::make_shared<std::atomic<bool>>(false) : nullptr;
        record_job_end(app, database, batch, job.id, next ? next->id : std::string(), std::move(result), announced);
        started = next != nullptr;
    }

    // The final status counts every job's end.
    database.wait_for_writes();
    if (uploads.joinable()) uploads.join();
    const db::BatchStatus status = batch->final_status();
    jobs::row_written(database.update_batch_status(run.batch_id, status), jobs::RowKind::Batch, run.batch_id, db::status_text(status));
    (void)jobs::emit_id_event(app, jobs::kEventBatchChanged, run.batch_id);
    run.registry->remove_batch(run.batch_id);
}

}  // namespace tarnel::transfer
