#include "drive/download.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "drive/job_hooks.hpp"
#include "drive/request_policy.hpp"
#include "drive/tokens.hpp"
#include "fileio/attempt_files.hpp"
#include "fileio/background_hasher.hpp"
#include "fileio/delivered_mode.hpp"
#include "fileio/delivery.hpp"
#include "fileio/destination_claim.hpp"
#include "fileio/destination_folders.hpp"
#include "fileio/file_io.hpp"
#include "fileio/free_name.hpp"
#include "fileio/ownership.hpp"
#include "fileio/read_behind.hpp"
#include "fileio/same_file.hpp"
#include "jobs/control.hpp"
#include "util/decimal.hpp"
#include "util/file_name.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tarnel::drive {

namespace {

constexpr std::size_t kPartialRead = 1024 * 1024;
// How much is written before its write-back is started; the range before it is then waited for.
constexpr std::uint64_t kWriteBehind = 8 * 1024 * 1024;
constexpr const char* kRefusedLabel = "Eroare descărcare fișier Google Drive";
// An error page is read into memory; the content itself goes to the ".part".
constexpr std::size_t kMaxErrorPage = 1024 * 1024;

std::string message_of(const AppError& error) {
    if (const auto* runtime = std::get_if<RuntimeError>(&error.value())) return runtime->text;
    return error.display();
}

// "bytes A-B/T": the first and last byte of a 206's body.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};
std::optional<ByteRange> parse_content_range(std::string_view text) {
    if (!text.starts_with("bytes ")) return std::nullopt;
    text.remove_prefix(6);
    const auto dash = text.find('-');
    const auto slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
    const auto first = util::parse_unsigned_decimal(text.substr(0, dash));
    const auto last = util::parse_unsigned_decimal(text.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *last < *first) return std::nullopt;
    return ByteRange{*first, *last};
}

// One download's moving state: the ".part" file, its MD5 and its length, and the job's counts.
class Download {
public:
    Download(const DriveClient& client, const std::string& instance_id, const std::string& file_id,
             DownloadPlace& place, const jobs::ProgressCallback& progress, const jobs::JobProgressReporter& job,
             const DownloadSeams& seams)
        : seams_(seams), client_(client), instance_id_(instance_id), file_id_(file_id), part_path_(place.part_path),
          partial_(std::move(place.partial)), hasher_(std::move(partial_.hasher)),
          progress_(progress), job_(job), hooks_(job_hooks(job)), unflushed_from_(partial_.bytes),
          spliced_(partial_.bytes != 0), resumed_(partial_.bytes != 0) {
        written_.folder = place.folder.fd();
        written_.name = fileio::name_in_folder(place.part_path);
        struct stat st {};
        if (::fstat(partial_.file.get(), &st) == 0) {
            written_.device = st.st_dev;
            written_.inode = st.st_ino;
        }
    }

    Result<DownloadedFile> run(const std::optional<std::string>& expected_md5, std::uint64_t listed_size);
    [[nodiscard]] int file() const { return partial_.file.get(); }
    // The download failed on the disk after it went on from a file an earlier run left: some
    // drivers (FAT through FUSE) spoil a file reopened after a kill, and only a new one mends it.
    [[nodiscard]] bool spoiled_resume() const { return resumed_ && disk_failed_; }
    // Its temporary name held another file when it was read back.
    [[nodiscard]] bool taken_away() const { return taken_away_; }

private:
    enum class Stop { None, Paused, Cancelled, Failed, WrongRange };

    // What one request attempt came to.
    struct Attempt {
        Stop stop = Stop::None;
        bool streaming = false;
        std::optional<std::uint64_t> expected_end;
        std::optional<AppError> failure;
    };

    std::uint64_t offset() const { return partial_.bytes; }
    void report(std::int64_t delta) const {
        if (delta != 0) progress_(delta);
    }
    // Takes every counted byte back: the job ends without them. What the ".part" holds stays
    // for the next try; an empty one holds nothing to go on from.
    std::unexpected<AppError> give_up(AppError error) const {
        if (offset() == 0) remove_file_quietly(part_path_);
        report(-static_cast<std::int64_t>(offset()));
        return fail(std::move(error));
    }
    std::unexpected<AppError> discard(AppError error) const {
        remove_file_quietly(part_path_);
        return give_up(std::move(error));
    }
    // The end of the retries: a cancel that ended a wait removes the ".part" as any cancel does.
    std::unexpected<AppError> out_of_retries(AppError error) const {
        if (job_.cancel->is_raised()) return discard(AppError::runtime(jobs::kCancelledByUser));
        return give_up(std::move(error));
    }
    // Read back behind the download from its first byte, as a copy is: only a large file gains.
    void read_behind_from_zero() {
        behind_.reset();
        if (offset() == 0 && (listed_size_ == 0 || listed_size_ > 2 * fileio::kChunkSize))
            behind_.emplace(written_, fileio::HashAlgorithm::Md5, chunk_.span());
    }
    // Empties the ".part" so the content is taken from its first byte.
    std::optional<AppError> restart_from_zero() {
        report(-static_cast<std::int64_t>(offset()));
        partial_.bytes = 0;
        unflushed_from_ = 0;
        flushing_.reset();
        behind_.reset();
        hasher_.restart(fileio::FileHasher(fileio::HashAlgorithm::Md5));
        if (auto reset = fileio::truncate_and_seek(partial_.file.get(), 0); !reset) {
            disk_failed_ = true;
            return AppError::runtime("Eroare resetare fișier: " + os_error_text(reset.error()));
        }
        read_behind_from_zero();
        return std::nullopt;
    }
    // A failed attempt: retried with back-off, then waited out while the network is gone.
    bool may_retry() {
        if (retries_ < kMaxRetries) {
            retry_backoff(client_, ++retries_);
            return true;
        }
        if (outages_ < kMaxOutageWaits && wait_for_connectivity(client_, hooks_)) {
            ++outages_;
            retries_ = 0;
            return true;
        }
        return false;
    }

    bool open_body(Attempt& attempt, std::uint16_t status, const util::HttpHeaders& headers);
    bool write_piece(Attempt& attempt, std::string_view piece);
    std::expected<void, int> write_behind();
    // The flushed ".part" checked against Drive's MD5: the file, or none when its bytes are to be
    // fetched again from the start.
    Result<std::optional<DownloadedFile>> finish(const std::optional<std::string>& expected_md5);

    const DownloadSeams& seams_;
    const DriveClient& client_;
    const std::string& instance_id_;
    const std::string& file_id_;
    const std::string part_path_;
    PartialDownload partial_;
    // The MD5 runs beside the receiving thread, which only copies each piece to it.
    fileio::BackgroundHasher hasher_;
    const jobs::ProgressCallback& progress_;
    const jobs::JobProgressReporter& job_;
    const JobHooks hooks_;
    std::uint32_t retries_ = 0;
    std::uint32_t outages_ = 0;
    // Written bytes from here on have not been handed to write-back yet.
    std::uint64_t unflushed_from_ = 0;
    // The range whose write-back was started last and is not yet waited for: {start, length}.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> flushing_;
    // Bytes of the ".part" came from more than one answer: a difference of the MD5 may then be
    // a version of the file that changed in between, which one fetch from the start settles.
    bool spliced_ = false;
    bool fetched_again_ = false;
    const bool resumed_;
    // With Drive's MD5 known, the bytes read back from the device are checked against it and the
    // stream needs no hash of its own; without it, the two hashes are compared.
    bool hash_stream_ = true;
    bool disk_failed_ = false;
    bool taken_away_ = false;
    std::uint64_t listed_size_ = 0;
    // The temporary file as written: the read-back opens its name anew and checks it is this file.
    fileio::NamedFile written_;
    fileio::AlignedBuffer chunk_{fileio::kChunkSize};
    std::optional<fileio::ReadBehind> behind_;
    // A 401 is answered with one renewed token until bytes move again.
    bool renewed_ = false;
    std::optional<std::string> renewed_token_;
};

std::optional<std::uint64_t> header_number(const util::HttpHeaders& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (key == name) return util::parse_unsigned_decimal(value);
    return std::nullopt;
}

bool Download::open_body(Attempt& attempt, std::uint16_t status, const util::HttpHeaders& headers) {
    if (status < 200 || status > 299) return false;
    std::optional<ByteRange> range;
    if (status == 206) {
        for (const auto& [key, value] : headers)
            if (key == "content-range") range = parse_content_range(value);
        // A range that does not start where the ".part" ends cannot be appended; one that starts
        // at 0 is the whole content, as a 200 would be.
        if (!range || (range->first != offset() && range->first != 0)) {
            attempt.stop = Stop::WrongRange;
            return false;
        }
    }
    if (offset() != 0 && (!range || range->first != offset())) {
        if (auto failed = restart_from_zero()) {
            attempt.failure = std::move(failed);
            attempt.stop = Stop::Failed;
            return false;
        }
    }
    if (range && offset() != 0) spliced_ = true;
    if (range) attempt.expected_end = range->last + 1;
    else if (auto length = header_number(headers, "content-length")) attempt.expected_end = *length;
    attempt.streaming = true;
    return true;
}

bool Download::write_piece(Attempt& attempt, std::string_view piece) {
    // Pause and cancel take effect before the piece is written. A paused download lets its
    // connection go and asks for the rest when resumed, so paused time never counts against the
    // read time-out and holds nothing on the server.
    if (job_.cancel->is_raised()) {
        attempt.stop = Stop::Cancelled;
        return false;
    }
    if (jobs::is_job_paused(*job_.control, job_.job_id)) {
        attempt.stop = Stop::Paused;
        return false;
    }
    auto written = fileio::write_all(partial_.file.get(), std::as_bytes(std::span(piece.data(), piece.size())));
    if (written) {
        if (hash_stream_) hasher_.update(piece);
        partial_.bytes += piece.size();
        report(static_cast<std::int64_t>(piece.size()));
        written = write_behind();
        if (seams_.after_write) seams_.after_write(offset());
    }
    if (!written) {
        disk_failed_ = true;
        attempt.failure = AppError::runtime("Eroare scriere pe disc: " + os_error_text(written.error()));
        attempt.stop = Stop::Failed;
        return false;
    }
    retries_ = 0;
    outages_ = 0;
    renewed_ = false;
    return true;
}

std::expected<void, int> Download::write_behind() {
    if (offset() - unflushed_from_ < kWriteBehind) return {};
    const int fd = partial_.file.get();
    fileio::start_write_back(fd, unflushed_from_, offset() - unflushed_from_);
    const auto earlier = std::exchange(flushing_, std::pair{unflushed_from_, offset() - unflushed_from_});
    unflushed_from_ = offset();
    if (!earlier) return {};
    auto waited = fileio::wait_for_write_back(fd, earlier->first, earlier->second);
    if (waited && behind_) behind_->on_device(earlier->first + earlier->second);
    return waited;
}

Result<DownloadedFile> Download::run(const std::optional<std::string>& expected_md5, std::uint64_t listed_size) {
    report(static_cast<std::int64_t>(offset()));
    listed_size_ = listed_size;
    hash_stream_ = !(expected_md5 && !expected_md5->empty());
    read_behind_from_zero();
    const std::string url = client_.endpoints.api_base + "/drive/v3/files/" + file_id_;
    const bool md5_known = expected_md5 && !expected_md5->empty();
    const auto cancelled = [this] { return job_.cancel->is_raised(); };
    while (true) {
        if (!jobs::wait_while_paused(job_, *client_.services.sleeper))
            return discard(AppError::runtime(jobs::kCancelledByUser));
        // Without an MD5 nothing proves that two answers hold one version of the file, so none
        // is appended to another: every request after the first asks for the whole content.
        if (!md5_known && offset() != 0)
            if (auto failed = restart_from_zero()) return give_up(std::move(*failed));
        auto token = renewed_token_ ? Result<std::string>(*std::exchange(renewed_token_, std::nullopt))
                                    : require_access_token(client_, instance_id_, cancelled);
        if (!token && job_.cancel->is_raised()) return discard(AppError::runtime(jobs::kCancelledByUser));
        if (!token) return give_up(std::move(token.error()));

        Attempt attempt;
        const util::BodySink sink{
            .open = [&](std::uint16_t status, const util::HttpHeaders& headers) {
                return open_body(attempt, status, headers);
            },
            .write = [&](std::string_view piece) -> std::expected<void, std::string> {
                // Why it stopped is kept in `attempt`; the text only ends the transfer.
                if (!write_piece(attempt, piece)) return std::unexpected(std::string("stopped"));
                return {};
            },
        };
        util::HttpRequest request{
            .url = url,
            .query = {{"alt", "media"}, {"supportsAllDrives", "true"}},
            .headers = {{"Authorization", "Bearer " + *token}},
            .body_sink = &sink,
            .max_body = kMaxErrorPage,
            // Also while no byte arrives; what it stopped is told by the checks below.
            .abort_when = cancelled,
        };
        if (offset() != 0) request.headers.emplace_back("Range", fmt::format("bytes={}-", offset()));
        auto reply = client_.http->send(request);

        if (attempt.stop == Stop::Failed) return give_up(std::move(*attempt.failure));
        if (attempt.stop == Stop::Cancelled || job_.cancel->is_raised())
            return discard(AppError::runtime(jobs::kCancelledByUser));
        if (attempt.stop == Stop::Paused) continue;
        if (attempt.stop == Stop::WrongRange) {
            // Asked again from the start, where any answer can be used.
            if (auto failed = restart_from_zero()) return give_up(std::move(*failed));
            if (may_retry()) continue;
            return out_of_retries(
                AppError::runtime("Eroare citire chunk Google Drive: Drive a trimis alt interval decât cel cerut"));
        }
        if (!reply && reply.error().kind == util::HttpError::Kind::TooLarge)
            return give_up(answer_too_large(kRefusedLabel, kMaxErrorPage));
        if (!reply) {
            const std::string context =
                attempt.streaming ? "Eroare citire chunk Google Drive: " : "Eroare inițiere descărcare Google: ";
            if (reply.error().kind != util::HttpError::Kind::Build && may_retry()) continue;
            return out_of_retries(AppError::runtime(context + reply.error().text));
        }

        const std::uint16_t status = reply->status;
        if (status == 416 && offset() != 0) {
            // Drive has nothing past the ".part": it is complete, unless its length shows it is a
            // leftover of another version of the file and no MD5 can tell.
            if (md5_known || listed_size == 0 || offset() == listed_size) {
                auto finished = finish(expected_md5);
                if (!finished) return fail(finished.error());
                if (*finished) return std::move(**finished);
                continue;
            }
            if (auto failed = restart_from_zero()) return give_up(std::move(*failed));
            continue;
        }
        if (status >= 200 && status <= 299) {
            if (!attempt.streaming && offset() != 0 && status != 206) {
                // An empty whole answer to a ranged request: the file is empty now.
                if (auto failed = restart_from_zero()) return give_up(std::move(*failed));
            }
            if (!attempt.streaming && status != 206) attempt.expected_end = header_number(reply->headers, "content-length");
            // A body that ends cleanly short of what its headers announced, or, with no length
            // announced, short of the listed size, was cut on the way (a proxy, a dropped
            // connection read as the end): it is resumed as any drop, never taken as the file.
            const std::optional<std::uint64_t> end =
                attempt.expected_end ? attempt.expected_end
                                     : (listed_size != 0 ? std::optional<std::uint64_t>(listed_size) : std::nullopt);
            if (end && offset() < *end) {
                if (may_retry()) continue;
                return out_of_retries(AppError::runtime(fmt::format(
                    "Eroare citire chunk Google Drive: răspunsul s-a încheiat după {} din {} octeți", offset(), *end)));
            }
            auto finished = finish(expected_md5);
            if (!finished) return fail(finished.error());
            if (*finished) return std::move(**finished);
            continue;
        }
        if (status == 401 && !renewed_) {
            // Google ends tokens before their stored expiry; a renewed one goes on from the ".part".
            renewed_ = true;
            auto fresh = renew_access_token(client_, instance_id_, *token, cancelled);
            if (!fresh && job_.cancel->is_raised()) return discard(AppError::runtime(jobs::kCancelledByUser));
            if (!fresh) return give_up(std::move(fresh.error()));
            renewed_token_ = std::move(*fresh);
            continue;
        }
        if (retries_ < kMaxRetries && is_retryable_drive_status(status, reply->body)) {
            retry_backoff(client_, ++retries_);
            continue;
        }
        // Only a file that is gone from Drive makes the bytes already here useless; a refused
        // token, a quota or a rate limit passes, and the next try goes on from them.
        AppError refused = drive_api_error(client_, kRefusedLabel, status, reply->body);
        if (status == 404 || status == 410) return discard(std::move(refused));
        return give_up(std::move(refused));
    }
}

Result<std::optional<DownloadedFile>> Download::finish(const std::optional<std::string>& expected_md5) {
    if (auto flushed = fileio::flush_to_device(partial_.file.get()); !flushed) {
        disk_failed_ = true;
        return fail_runtime("Eroare sync pe disc: " + os_error_text(flushed.error()));
    }
    const bool md5_known = expected_md5 && !expected_md5->empty();
    // Bytes of more than one answer, or of a file an earlier run left, may be of another version
    // of the file or spoiled by the driver: one fetch from the start settles it.
    auto fetch_again = [&]() -> Result<std::optional<DownloadedFile>> {
        fetched_again_ = true;
        spliced_ = false;
        if (auto failed = restart_from_zero()) return give_up(std::move(*failed));
        return std::optional<DownloadedFile>();
    };
    if (!md5_known) log::warn(kLogTarget, "Drive nu a furnizat MD5 pentru {}; descărcare neverificată", file_id_);
    const std::string md5 = md5_known ? util::ascii_lower(*expected_md5) : hasher_.finalize_hex();
    // What the stream held is not yet what the disk holds: the file is Drive's only once the
    // bytes read back from the device are.
    fileio::ReadBehind::Hashed hashed =
        behind_ ? behind_->finish() : fileio::ReadBehind::Hashed{fileio::FileHasher(fileio::HashAlgorithm::Md5), 0};
    behind_.reset();
    auto on_disk = fileio::read_back(written_, std::move(hashed.hasher), hashed.offset, chunk_.span(),
                                     [this] { return job_.cancel->is_raised(); });
    if (!on_disk) {
        switch (on_disk.error().kind) {
            case fileio::ReadBackFailure::Kind::Cancelled: return discard(AppError::runtime(jobs::kCancelledByUser));
            case fileio::ReadBackFailure::Kind::Replaced:
                taken_away_ = true;
                return give_up(AppError::runtime("Nu s-a putut finaliza fișierul descărcat: fișierul temporar " +
                                                 part_path_ + " a fost înlocuit de altcineva"));
            case fileio::ReadBackFailure::Kind::Open:
                disk_failed_ = true;
                return give_up(AppError::runtime("Deschidere verificare eșuată: " + os_error_text(on_disk.error().os_error)));
            case fileio::ReadBackFailure::Kind::Read: break;
        }
        disk_failed_ = true;
        return give_up(
            AppError::runtime("Eroare citire verificare destinație: " + os_error_text(on_disk.error().os_error)));
    }
    if (*on_disk != md5) {
        if ((resumed_ || spliced_) && !fetched_again_) return fetch_again();
        return discard(AppError::runtime("Verificare MD5 eșuată: Drive=" + (md5_known ? *expected_md5 : md5) +
                                         ", local=" + *on_disk));
    }
    return DownloadedFile{offset(), std::move(*on_disk)};
}

// The MD5 of what the ".part" open at `file` holds, or the file emptied when it is not resumed.
Result<PartialDownload> take_partial(platform::UniqueFd file, bool resume) {
    PartialDownload partial;
    partial.file = std::move(file);
    if (!resume) {
        if (auto emptied = fileio::truncate_and_seek(partial.file.get(), 0); !emptied)
            return fail_runtime("Eroare resetare fișier: " + os_error_text(emptied.error()));
        return partial;
    }
    std::vector<std::byte> buffer(kPartialRead);
    while (true) {
        auto read = fileio::read_some(partial.file.get(), buffer);
        if (!read) return fail_runtime("Eroare citire fișier parțial: " + os_error_text(read.error()));
        if (*read == 0) break;
        partial.hasher.update(std::span<const std::byte>(buffer.data(), *read));
        partial.bytes += *read;
    }
    return partial;
}

AppError part_not_opened(const fileio::ClassifiedError& error) {
    return AppError::runtime("Nu s-a putut crea fișierul local pe disc: " + message_of(error.error));
}

// The series of names `destination` stands in (see fileio::series_of), as paths: a name the batch
// numbered is numbered on from its number when it is taken too.
fileio::NameInSeries series_of_path(const std::string& destination) {
    const std::filesystem::path wanted(destination);
    auto series = fileio::series_of(wanted.filename().string());
    if (series.number <= 1) return {destination, 1};
    std::string base = (wanted.parent_path() / series.name).string();
    // A name shortened to fit its file system is numbered on from itself.
    if (delivery_path(base, series.number) != destination) return {destination, 1};
    series.name = std::move(base);
    return series;
}

// Times one download's folder may be renamed or deleted under it before it gives up.
constexpr unsigned kMaxFolderMoves = 3;

// Far more than any folder holds of one name; past it something is wrong with the folder.
constexpr unsigned kLastNumber = 100'000;

}  // namespace

Result<PartialDownload> open_partial_download_blocking(const std::string& part_path, bool resume) {
    auto opened = fileio::open_part_file(part_path);
    if (!opened) return fail(part_not_opened(opened.error()));
    return take_partial(std::move(opened->fd), resume);
}

Result<DownloadPlace> take_download_place(const std::string& destination, bool resume) {
    const std::filesystem::path parent = std::filesystem::path(destination).parent_path();
    auto held = fileio::HeldFolder::hold(parent);
    if (!held) return fail(part_not_opened(held.error()));
    // What a killed delivery to the name left is finished first, as for a copy.
    const bool adopt_claim =
        fileio::finish_left_delivery(*held, fileio::name_in_folder(destination),
                                     fileio::name_in_folder(fileio::part_path_for(destination)))
            .claim_to_adopt;
    fileio::PlaceFinder places;
    const auto place = places.folder(held->path().string());
    const auto [named_as, planned] = series_of_path(destination);
    for (unsigned number = planned; number <= kLastNumber; ++number) {
        const std::string candidate = delivery_path(named_as, number);
        if (number > planned && held->stat_at(fileio::name_in_folder(candidate))) continue;
        // A name that another download or copy is delivering to is taken, as a file there is.
        auto claim = fileio::DestinationClaim::take(place, candidate);
        if (!claim) continue;
        const std::string part_path = fileio::part_path_for(candidate);
        auto opened = held->open_part(fileio::name_in_folder(part_path));
        if (!opened) {
            if (fileio::is_taken_part(opened.error())) {
                if (opened.error().os_error == EWOULDBLOCK)
                    log::info(kLogTarget, "{} este blocat de alt proces; descarc sub alt nume", part_path);
                continue;
            }
            // A name the drive refuses is told as a copy tells it, not as a missing file.
            if (auto refused = fileio::hopeless_destination(opened.error().os_error, part_path,
                                                            fileio::name_in_folder(candidate)))
                return fail(std::move(refused->error));
            return fail(part_not_opened(opened.error()));
        }
        auto partial = take_partial(std::move(opened->fd), resume);
        if (!partial && resume) {
            // A file that cannot even be read as it was left is of no use: a new one is made, once.
            held->remove_part(fileio::name_in_folder(part_path));
            opened = held->open_part(fileio::name_in_folder(part_path));
            if (!opened) return fail(part_not_opened(opened.error()));
            partial = take_partial(std::move(opened->fd), false);
        }
        if (!partial) return fail(partial.error());
        return DownloadPlace{std::move(*held),        candidate, part_path, std::move(*claim),
                             std::move(*partial),     number,    adopt_claim && number == 1};
    }
    return fail_runtime("Nu s-a putut crea fișierul local pe disc: niciun nume liber pentru " + destination);
}

Result<> map_finalize_download_error(std::optional<int> errno_value) {
    if (!errno_value) return {};
    return fail_runtime("Nu s-a putut finaliza fișierul descărcat: " + os_error_text(*errno_value));
}

void remove_file_quietly(const std::string& path) { (void)std::remove(path.c_str()); }

std::string numbered_name(const std::string& name, unsigned number, long name_limit) {
    std::string numbered = fileio::numbered_name(name, number);
    const auto limit = static_cast<std::size_t>(name_limit);
    if (numbered.size() <= limit) return numbered;
    const std::string suffix = " (" + std::to_string(number) + ")";
    // A temporary file's form keeps its number after the marker, so it is never that form again.
    if (fileio::is_part_name(name)) return util::fit_file_name(name + suffix, limit);
    return util::fit_file_name(name, limit, suffix);
}

std::string delivery_path(const std::string& destination, unsigned number) {
    const std::filesystem::path wanted(destination);
    const std::string name = wanted.filename().string();
    if (number <= 1 && !fileio::is_part_name(name)) return destination;
    return (wanted.parent_path() / numbered_name(name, number, fileio::name_limit_of(wanted.parent_path()))).string();
}

Result<std::optional<std::string>> move_to_free_name(const DownloadPlace& place, int file,
                                                     const std::string& destination,
                                                     const fileio::DeliverySeams& seams) {
    const std::string part_name = fileio::name_in_folder(place.part_path);
    // Nothing is named on a drive that went away while it was written to: it is not where the
    // user will find it, and the drive put back may be mounted anew beside it.
    auto gone = [&] {
        return fail_runtime("Nu s-a putut finaliza fișierul descărcat: unitatea destinației nu mai este conectată: " +
                            place.folder.path().string());
    };
    // A folder renamed or deleted under its path: the file would be delivered where nobody looks,
    // and is left nowhere (it is still open and locked here, so it is known by its descriptor).
    auto moved_away = [&] {
        struct stat mine {};
        if (::fstat(file, &mine) == 0 && place.folder.names(part_name, mine))
            (void)::unlinkat(place.folder.fd(), part_name.c_str(), 0);
        return std::optional<std::string>();
    };
    const std::string named_as = series_of_path(destination).name;
    struct stat st {};
    const mode_t current = ::fstat(file, &st) == 0 ? st.st_mode : 0;
    for (unsigned number = place.number;; ++number) {
        const std::string target = delivery_path(named_as, number);
        const bool adopt = place.adopt_claim && number == place.number;
        auto placed = fileio::put_in_place(place.folder, {file}, part_name, fileio::name_in_folder(target),
                                           fileio::delivered_mode(), current, adopt, seams);
        if (placed) return std::optional<std::string>(target);
        switch (placed.error().kind) {
            case fileio::DeliveryFailure::Kind::Replaced: return std::optional<std::string>();
            case fileio::DeliveryFailure::Kind::DriveGone: return gone();
            case fileio::DeliveryFailure::Kind::FolderMoved:
                return placed.error().named ? std::optional<std::string>() : moved_away();
            case fileio::DeliveryFailure::Kind::Flush:
                return fail_runtime("Nu s-a putut finaliza fișierul descărcat: " +
                                    message_of(placed.error().flush->error));
            case fileio::DeliveryFailure::Kind::Taken:
                if (number <= kLastNumber) continue;
                [[fallthrough]];
            case fileio::DeliveryFailure::Kind::Move: break;
        }
        return fail(map_finalize_download_error(placed.error().os_error).error());
    }
}

namespace {

// A file with the listing's size and MD5 at the name, or at a numbered name the download would
// have taken because the name was taken, is this download, delivered by a run killed before it
// could say so. Only files of that size are read; the first free name ends the search.
std::optional<DownloadedFile> settled_at_destination(const std::string& destination, const std::string& md5,
                                                     std::uint64_t listed_size, const jobs::JobProgressReporter& job) {
    auto held = fileio::HeldFolder::hold(std::filesystem::path(destination).parent_path());
    if (!held) return std::nullopt;
    const std::string part_name = fileio::name_in_folder(fileio::part_path_for(destination));
    if (fileio::finish_left_delivery(*held, fileio::name_in_folder(destination), part_name).claim_to_adopt)
        return std::nullopt;
    fileio::AlignedBuffer buffer(fileio::kChunkSize);
    for (unsigned number = 1; number <= kLastNumber; ++number) {
        const std::string candidate = delivery_path(destination, number);
        const std::string name = fileio::name_in_folder(candidate);
        const auto at = held->stat_at(name);
        if (!at) return std::nullopt;
        if (!S_ISREG(at->st_mode) || static_cast<std::uint64_t>(at->st_size) != listed_size ||
            !fileio::is_users_own(held->path() / name, *at))
            continue;
        auto on_disk = fileio::read_back({held->fd(), name, at->st_dev, at->st_ino},
                                         fileio::FileHasher(fileio::HashAlgorithm::Md5), 0, buffer.span(),
                                         [&job] { return job.cancel->is_raised(); });
        if (!on_disk || !util::equals_ignore_ascii_case(*on_disk, md5)) continue;
        fileio::finish_settled(*held, name, fileio::name_in_folder(fileio::part_path_for(candidate)));
        if (number > 1) held->remove_part(part_name);
        if (!held->flush() || held->at_its_path() != fileio::HeldFolder::AtPath::Held) return std::nullopt;
        return DownloadedFile{listed_size, std::move(*on_disk), candidate};
    }
    return std::nullopt;
}

}  // namespace

Result<> create_parent_folders(const std::string& path, std::string_view context) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (parent.empty()) return {};
    auto walked = fileio::walk_folders(parent, true);
    if (walked) return {};
    if (walked.error().foreign_link) return fail_runtime(fileio::foreign_link_message(parent, walked.error().at));
    return fail_runtime(std::string(context) + os_error_text(walked.error().os_error));
}

Result<DownloadedFile> download_drive_file(const DriveClient& client, const std::string& instance_id,
                                           const std::optional<std::string>& file_id, const std::string& destination,
                                           const std::optional<std::string>& expected_md5, std::uint64_t listed_size,
                                           const jobs::ProgressCallback& progress,
                                           const jobs::JobProgressReporter& job, const DownloadSeams& seams) {
    if (!file_id) return fail_runtime("Lipsește identificatorul Drive al fișierului");
    if (auto valid = validate_drive_id(*file_id); !valid) return fail(valid.error());
    if (auto made = create_parent_folders(destination, "Nu s-a putut crea folderul local: "); !made) return fail(made.error());
    const bool md5_known = expected_md5 && !expected_md5->empty();
    // A file at the name with the listing's size and MD5 is this download, delivered by a run
    // killed before it could say so.
    if (md5_known)
        if (auto settled = settled_at_destination(destination, *expected_md5, listed_size, job)) {
            progress(static_cast<std::int64_t>(settled->bytes));
            return std::move(*settled);
        }
    bool taken_again = false;
    bool started_over = false;
    unsigned moved_away = 0;
    // A folder renamed or deleted under its path takes the download's temporary name with it:
    // it is downloaded again into the folder now at the path.
    auto folder_moved = [&](const DownloadPlace& place) -> Result<bool> {
        if (place.folder.at_its_path() != fileio::HeldFolder::AtPath::Moved) return false;
        if (++moved_away > kMaxFolderMoves)
            return fail_runtime("Nu s-a putut finaliza fișierul descărcat: folderul " + place.folder.path().string() +
                                " a fost mutat sau șters de mai multe ori în timpul descărcării");
        log::warn(kLogTarget, "Folderul {} a fost mutat sau șters în timpul descărcării; descarc din nou în "
                              "folderul de la această cale", place.folder.path().string());
        place.folder.remove_part(fileio::name_in_folder(place.part_path));
        return true;
    };
    while (true) {
        auto place = take_download_place(destination, md5_known && !taken_again && !started_over);
        if (!place) return fail(place.error());
        std::optional<Download> download;
        download.emplace(client, instance_id, *file_id, *place, progress, job, seams);
        auto done = download->run(expected_md5, listed_size);
        if (!done) {
            download.reset();
            const auto moved = folder_moved(*place);
            if (!moved) return std::unexpected(moved.error());
            if (*moved) continue;
            const bool spoiled = download->spoiled_resume() && !started_over;
            const bool taken = download->taken_away() && !taken_again;
            if (!spoiled && !taken) return done;
            started_over = started_over || spoiled;
            taken_again = taken_again || taken;
            log::warn(kLogTarget, "{}; descarc din nou {} de la început", done.error().display(), destination);
            // Its lock went with its descriptor; only then can it be removed.
            if (spoiled) place->folder.remove_part(fileio::name_in_folder(place->part_path));
            continue;
        }
        // Moved while the ".part" is still open and locked: through that descriptor.
        auto placed = move_to_free_name(*place, download->file(), destination, seams.delivery);
        if (!placed) return fail(placed.error());
        if (*placed) {
            done->path = std::move(**placed);
            return done;
        }
        progress(-static_cast<std::int64_t>(done->bytes));
        const auto moved = folder_moved(*place);
        if (!moved) return std::unexpected(moved.error());
        if (*moved) continue;
        if (taken_again)
            return fail_runtime("Nu s-a putut finaliza fișierul descărcat: fișierul temporar " + place->part_path +
                                " a fost înlocuit de altcineva");
        taken_again = true;
        log::warn(kLogTarget, "Fișierul temporar {} a fost înlocuit de altcineva; descarc din nou", place->part_path);
    }
}

}  // namespace tarnel::drive
