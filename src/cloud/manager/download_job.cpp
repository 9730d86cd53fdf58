#include "cloud/manager/download_job.hpp"

#include <cerrno>
#include <exception>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "drive/demo_provider.hpp"
#include "drive/download.hpp"
#include "fileio/delivered_mode.hpp"
#include "fileio/file_io.hpp"
#include "fileio/hasher.hpp"
#include "fileio/medium.hpp"
#include "fileio/path_limits.hpp"
#include "jobs/job_end.hpp"
#include "platform/unique_fd.hpp"

namespace tarnel::cloud {

namespace {

constexpr std::size_t kDemoBlock = 1024 * 1024;
// Times one download waits for its drive to come back before it fails with its last error.
constexpr unsigned kMaxDriveAbsences = 5;
constexpr const char* kUnsaved = "Descărcarea a reușit, dar rezultatul nu a putut fi salvat în istoric.";

using jobs::JobEnd;

struct Downloaded {
    std::uint64_t bytes = 0;
    std::string hash;
    std::string path;
};

void download_job(const DownloadBatchRun& run, const db::TransferJob& job, const DownloadTarget& target, JobEnd& end) {
    app::App& app = *run.app;
    if (run.cancel->is_raised()) return end.failed(jobs::kCancelledByUser);
    if (target.google_native) return end.failed(*target.google_native);
    // As for a local copy: a file its drive can never hold is refused before a byte is fetched.
    {
        fileio::MediumFinder media;
        const std::string folder = std::filesystem::path(job.destination_path).parent_path().string();
        const auto limits = fileio::limits_of(folder, media.of_path(folder));
        if (auto refused = fileio::over_file_size_limit(job.destination_path, target.size, limits))
            return end.failed(AppError::runtime(*refused).display());
    }
    jobs::row_written(run.db->update_job_progress(job.id, 0, db::JobStatus::Copying), jobs::RowKind::Job, job.id,
                          "COPYING");
    (void)jobs::emit_id_event(app, jobs::kEventJobChanged, job.id);

    auto progress = std::make_shared<jobs::JobProgress>(job.id, job.file_name, run.progress, run.db);
    const jobs::ProgressCallback report = [&app, progress](std::int64_t delta) {
        jobs::report_job_progress(*progress, app, delta, jobs::kLabelDownloading);
    };
    const jobs::JobProgressReporter reporter(app, progress, run.cancel, run.control, job.id,
                                                 std::string(jobs::kLabelDownloading));

    auto download_once = [&]() -> Result<Downloaded> {
        if (run.is_drive) {
            if (!run.drive) return fail_runtime("Descărcarea din Google Drive nu este disponibilă");
            auto file = drive::download_drive_file(*run.drive, run.instance->id, target.drive_file_id,
                                                    job.destination_path, target.listing_hash, target.size, report,
                                                    reporter);
            if (!file) return fail(file.error());
            return Downloaded{file->bytes, std::move(file->md5), std::move(file->path)};
        }
        auto file = demo_download(*run.instance, target, job.destination_path, report);
        if (!file) return fail(file.error());
        return Downloaded{file->bytes, std::move(file->xxh64), std::move(file->path)};
    };
    Result<Downloaded> result = [&]() -> Result<Downloaded> {
        if (!run.destination) return download_once();
        for (unsigned away = 0;; ++away) {
            // Nothing is made under the empty folder that a pulled drive leaves behind.
            switch (run.destination->wait_until_present(job.destination_path, reporter, *run.sleeper, *run.clock)) {
                case DownloadDestination::Wait::Present: break;
                case DownloadDestination::Wait::Gone: return fail_runtime(run.destination->gone_text());
                case DownloadDestination::Wait::Cancelled: return fail_runtime(jobs::kCancelledByUser);
            }
            auto downloaded = download_once();
            // A failure because the drive went away is waited out; the download then goes on from
            // what its temporary file holds.
            if (downloaded || run.cancel->is_raised() || away >= kMaxDriveAbsences ||
                run.destination->present(job.destination_path))
                return downloaded;
        }
    }();

    if (!result) return end.failed(run.cancel->is_raised() ? jobs::kCancelledByUser : result.error().display());
    if (result->path != job.destination_path) {
        // Its name was taken while it downloaded: the row names the file that holds its bytes.
        const std::string file_name = std::filesystem::path(result->path).filename().string();
        jobs::row_written(run.db->update_job_destination(job.id, result->path, file_name), jobs::RowKind::Job, job.id,
                          "destination");
    }
    const std::string source_hash = run.is_drive && target.listing_hash ? *target.listing_hash : result->hash;
    end.completed(result->bytes, source_hash, result->hash);
}

bool has_parent_component(const std::filesystem::path& path) {
    for (const auto& part : path)
        if (part == "..") return true;
    return false;
}

enum class LocalSource { Missing, File, Forbidden };

// A link is never served, and neither is a file that a linked folder places outside the root.
LocalSource local_source(const std::string& root, const std::string& path) {
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0) return LocalSource::Missing;
    if (S_ISLNK(own.st_mode)) return LocalSource::Forbidden;
    if (!S_ISREG(own.st_mode)) return LocalSource::Missing;
    return drive::stays_inside(root, path) ? LocalSource::File : LocalSource::Forbidden;
}

// The bytes go to a temporary file beside the destination, opened without following a link,
// and take the destination's name (or the next free one) only once they are all there and
// flushed, as a Drive download's do: a link at the destination is never written through, and
// a file already there is never replaced.
class DemoWriter {
public:
    DemoWriter(std::string destination, const char* write_failed)
        : destination_(std::move(destination)), write_failed_(write_failed) {}
    DemoWriter(const DemoWriter&) = delete;
    DemoWriter& operator=(const DemoWriter&) = delete;
    ~DemoWriter() {
        if (place_ && !placed_) drive::remove_file_quietly(place_->part_path);
    }

    Result<> open() {
        // Nothing of an earlier attempt is resumed: what it left is written anew.
        auto place = drive::take_download_place(destination_, false);
        if (!place) {
            const auto* runtime = std::get_if<RuntimeError>(&place.error().value());
            return fail_runtime(write_failed_ + (runtime ? runtime->text : place.error().display()));
        }
        place_.emplace(std::move(*place));
        return {};
    }
    Result<> write(std::span<const std::byte> bytes) {
        if (auto written = fileio::write_all(place_->partial.file.get(), bytes); !written)
            return fail_runtime(write_failed_ + os_error_text(written.error()));
        hasher_.update(bytes);
        total_ += bytes.size();
        return {};
    }
    Result<DemoDownloaded> finish() {
        if (auto flushed = fileio::flush_to_device(place_->partial.file.get()); !flushed)
            return fail_runtime(write_failed_ + os_error_text(flushed.error()));
        auto placed = drive::move_to_free_name(*place_, place_->partial.file.get(), destination_);
        if (!placed) return fail(placed.error());
        if (!*placed)
            return fail_runtime(write_failed_ + place_->part_path + " a fost înlocuit de altcineva înainte de mutare");
        placed_ = true;
        return DemoDownloaded{total_, std::move(hasher_).finalize_hex(), std::move(**placed)};
    }

private:
    std::string destination_;
    std::string write_failed_;
    std::optional<drive::DownloadPlace> place_;
    fileio::FileHasher hasher_{fileio::HashAlgorithm::Xxh64};
    std::uint64_t total_ = 0;
    bool placed_ = false;
};

// Streams the local file in blocks, so a large one never sits in memory whole.
Result<DemoDownloaded> copy_local_file(const std::string& source, const std::string& destination) {
    constexpr const char* kReadFailed = "Eroare citire sursă cloud: ";
    // No link at the last step even if one took the file's place since it was looked at.
    platform::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!in) return fail_runtime(kReadFailed + os_error_text(errno));
    DemoWriter out(destination, "Eroare scriere destinație: ");
    if (auto opened = out.open(); !opened) return fail(opened.error());
    std::vector<std::byte> block(kDemoBlock);
    while (true) {
        auto read = fileio::read_some(in.get(), block);
        if (!read) return fail_runtime(kReadFailed + os_error_text(read.error()));
        if (*read == 0) break;
        if (auto written = out.write(std::span<const std::byte>(block.data(), *read)); !written)
            return fail(written.error());
    }
    return out.finish();
}

Result<DemoDownloaded> write_payload(const std::string& remote_path, const std::string& destination) {
    const std::string payload = "SIMULATED_CLOUD_DOWNLOAD_PAYLOAD for " + remote_path + "\n";
    DemoWriter out(destination, "Eroare scriere fișier descărcat: ");
    if (auto opened = out.open(); !opened) return fail(opened.error());
    if (auto written = out.write(std::as_bytes(std::span(payload.data(), payload.size()))); !written)
        return fail(written.error());
    return out.finish();
}

Result<DemoDownloaded> serve_local_root(const std::string& root, const DownloadTarget& target,
                                        const std::string& destination) {
    const auto refused = [&](const std::string& why) { return fail_runtime("Eroare citire sursă cloud: " + why); };
    std::string_view rest = target.remote_path;
    while (rest.starts_with('/')) rest.remove_prefix(1);
    if (has_parent_component(std::filesystem::path(rest)))
        return refused("Calea cerută iese din folderul rădăcină: '" + target.remote_path + "'");
    const std::string source = drive::local_path_of(root, target.remote_path);
    switch (local_source(root, source)) {
        case LocalSource::File: return copy_local_file(source, destination);
        case LocalSource::Forbidden:
            return refused("Calea cerută iese din folderul rădăcină: '" + target.remote_path + "'");
        case LocalSource::Missing: break;
    }
    // Listed once, gone or replaced by a folder since: nothing to copy, and nothing else stands in.
    return refused("Fișierul nu mai există în folderul rădăcină: '" + target.remote_path + "'");
}

}  // namespace

void run_download_job(const DownloadBatchRun& run, const db::TransferJob& job, const DownloadTarget& target) {
    JobEnd end(*run.app, *run.db, *run.progress, job.id, kUnsaved);
    try {
        download_job(run, job, target, end);
    } catch (const std::exception& e) {
        if (!end.done()) end.failed(AppError::runtime(std::string("Descărcarea s-a oprit neașteptat: ") + e.what()).display());
    } catch (...) {
        if (!end.done()) end.failed(AppError::runtime("Descărcarea s-a oprit neașteptat").display());
    }
}

Result<DemoDownloaded> demo_download(const db::CloudInstance& instance, const DownloadTarget& target,
                                     const std::string& destination, const jobs::ProgressCallback& progress) {
    if (auto made = drive::create_parent_folders(destination, "Eroare creare director local: "); !made)
        return fail(made.error());
    Result<DemoDownloaded> written = [&]() -> Result<DemoDownloaded> {
        if (const auto root = drive::local_root_folder(instance.root_folder_id))
            return serve_local_root(*root, target, destination);
        // The placeholder text stands only for the files that the sample tree lists.
        if (!drive::is_demo_tree_file(target.remote_path))
            return fail_runtime("Eroare citire sursă cloud: Fișierul nu există în lista demonstrativă: '" +
                                target.remote_path + "'");
        return write_payload(target.remote_path, destination);
    }();
    if (written) progress(static_cast<std::int64_t>(written->bytes));
    return written;
}

}  // namespace tarnel::cloud
