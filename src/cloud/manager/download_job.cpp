#include "cloud/manager/download_job.hpp"

#include <cerrno>
#include <exception>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "drive/demo_provider.hpp"
#include "drive/download.hpp"
#include "fileio/destination_claim.hpp"
#include "fileio/file_io.hpp"
#include "fileio/hasher.hpp"
#include "jobs/job_end.hpp"
#include "platform/unique_fd.hpp"

namespace tarnel::cloud {

namespace {

constexpr std::size_t kDemoBlock = 1024 * 1024;
constexpr const char* kUnsaved = "Descărcarea a reușit, dar rezultatul nu a putut fi salvat în istoric.";

using jobs::JobEnd;

struct Downloaded {
    std::uint64_t bytes = 0;
    std::string hash;
};

void download_job(const DownloadBatchRun& run, const db::TransferJob& job, const DownloadTarget& target, JobEnd& end) {
    app::App& app = *run.app;
    if (run.cancel->is_raised()) return end.failed(jobs::kCancelledByUser);
    if (target.google_native) return end.failed(*target.google_native);
    jobs::row_written(run.db->update_job_progress(job.id, 0, db::JobStatus::Copying), jobs::RowKind::Job, job.id,
                          "COPYING");
    (void)jobs::emit_id_event(app, jobs::kEventJobChanged, job.id);

    auto progress = std::make_shared<jobs::JobProgress>(job.id, job.file_name, run.progress, run.db);
    const jobs::ProgressCallback report = [&app, progress](std::int64_t delta) {
        jobs::report_job_progress(*progress, app, delta, jobs::kLabelDownloading);
    };
    const jobs::JobProgressReporter reporter(app, progress, run.cancel, run.control, job.id,
                                                 std::string(jobs::kLabelDownloading));

    Result<Downloaded> result = [&]() -> Result<Downloaded> {
        if (run.is_drive) {
            if (!run.drive) return fail_runtime("Descărcarea din Google Drive nu este disponibilă");
            auto file = drive::download_drive_file(*run.drive, run.instance->id, target.drive_file_id,
                                                    job.destination_path, target.listing_hash, target.size, report,
                                                    reporter);
            if (!file) return fail(file.error());
            return Downloaded{file->bytes, std::move(file->md5)};
        }
        auto file = demo_download(*run.instance, target, job.destination_path, report);
        if (!file) return fail(file.error());
        return Downloaded{file->bytes, std::move(file->xxh64)};
    }();

    if (!result) return end.failed(run.cancel->is_raised() ? jobs::kCancelledByUser : result.error().display());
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

Result<platform::UniqueFd> create_destination(const std::string& destination, const char* context) {
    platform::UniqueFd fd(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return fail_runtime(std::string(context) + os_error_text(errno));
    return fd;
}

// Streams the local file in blocks, so a large one never sits in memory whole.
Result<DemoDownloaded> copy_local_file(const std::string& source, const std::string& destination) {
    constexpr const char* kReadFailed = "Eroare citire sursă cloud: ";
    constexpr const char* kWriteFailed = "Eroare scriere destinație: ";
    // No link at the last step even if one took the file's place since it was looked at.
    platform::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!in) return fail_runtime(kReadFailed + os_error_text(errno));
    auto out = create_destination(destination, kWriteFailed);
    if (!out) return fail(out.error());
    fileio::FileHasher hasher(fileio::HashAlgorithm::Xxh64);
    std::vector<std::byte> block(kDemoBlock);
    std::uint64_t total = 0;
    while (true) {
        auto read = fileio::read_some(in.get(), block);
        if (!read) return fail_runtime(kReadFailed + os_error_text(read.error()));
        if (*read == 0) break;
        const std::span<const std::byte> bytes(block.data(), *read);
        if (auto written = fileio::write_all(out->get(), bytes); !written)
            return fail_runtime(kWriteFailed + os_error_text(written.error()));
        hasher.update(bytes);
        total += *read;
    }
    return DemoDownloaded{total, std::move(hasher).finalize_hex()};
}

Result<DemoDownloaded> write_payload(const std::string& remote_path, const std::string& destination) {
    constexpr const char* kWriteFailed = "Eroare scriere fișier descărcat: ";
    const std::string payload = "SIMULATED_CLOUD_DOWNLOAD_PAYLOAD for " + remote_path + "\n";
    auto out = create_destination(destination, kWriteFailed);
    if (!out) return fail(out.error());
    if (auto written = fileio::write_all(out->get(), std::as_bytes(std::span(payload.data(), payload.size())));
        !written)
        return fail_runtime(kWriteFailed + os_error_text(written.error()));
    fileio::FileHasher hasher(fileio::HashAlgorithm::Xxh64);
    hasher.update(payload);
    return DemoDownloaded{payload.size(), std::move(hasher).finalize_hex()};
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
    if (auto failed = drive::create_parent_folders(destination))
        return fail_runtime("Eroare creare director local: " + os_error_text(*failed));
    auto claim = fileio::DestinationClaim::take(destination);
    if (!claim) return fail_runtime(fileio::destination_in_use_message(destination));

    Result<DemoDownloaded> written = [&]() -> Result<DemoDownloaded> {
        // Only an absolute root stands for a local folder, as in the listing.
        if (instance.root_folder_id && instance.root_folder_id->starts_with('/')) {
            std::string_view rest = target.remote_path;
            while (rest.starts_with('/')) rest.remove_prefix(1);
            const auto outside = [&] {
                return fail_runtime("Eroare citire sursă cloud: Calea cerută iese din folderul rădăcină: '" +
                                    target.remote_path + "'");
            };
            if (has_parent_component(std::filesystem::path(rest))) return outside();
            const std::string source = (std::filesystem::path(*instance.root_folder_id) / rest).string();
            switch (local_source(*instance.root_folder_id, source)) {
                case LocalSource::File: return copy_local_file(source, destination);
                case LocalSource::Forbidden: return outside();
                case LocalSource::Missing: break;
            }
        }
        return write_payload(target.remote_path, destination);
    }();
    if (written) progress(static_cast<std::int64_t>(written->bytes));
    return written;
}

}  // namespace tarnel::cloud
