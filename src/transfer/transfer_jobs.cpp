#include "transfer/transfer_jobs.hpp"

#include <cerrno>
#include <filesystem>
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "db/timestamp.hpp"
#include "fileio/attempt_files.hpp"
#include "fileio/free_name.hpp"
#include "fileio/link_free_path.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace tarnel::transfer {

namespace {

std::string file_name_of(const std::string& source_path) {
    const auto slash = source_path.rfind('/');
    return slash == std::string::npos ? source_path : source_path.substr(slash + 1);
}

std::string join_folder(const std::string& folder, const std::string& file_name) {
    if (folder.empty() || folder.back() == '/') return folder + file_name;
    return folder + "/" + file_name;
}

std::string cloud_path(std::string display_path, const std::string& file_name) {
    while (!display_path.empty() && display_path.back() == '/') display_path.pop_back();
    return display_path + "/" + file_name;
}

struct SourceIdentity {
    dev_t device;
    ino_t inode;
    bool operator==(const SourceIdentity&) const = default;
};

// What stat said of one source: its status, or the error number; for a link on the way to it,
// that link.
struct SourceStat {
    struct stat st {};
    int error = 0;
    std::optional<std::string> link;
};

constexpr std::size_t kStatThreads = 8;
constexpr std::size_t kSourcesPerStatThread = 512;

// Every source's stat, read ahead on a few threads and handed out in request order. A card's
// folder not yet in the cache costs a read of the device for each few files: the threads' reads
// overlap one another, and the jobs are built while they go on. A path with a NUL is
// left for the caller to refuse.
class SourceStats {
public:
    SourceStats(const std::vector<std::string>& sources, const std::filesystem::path& volumes_root)
        : sources_(sources), volumes_root_(volumes_root), stats_(sources.size()),
          shares_(std::min(kStatThreads, sources.size() / kSourcesPerStatThread)),
          done_(std::make_unique<std::atomic<unsigned>[]>(shares_)) {
        try {
            // Interleaved, so that each thread walks the folder in its order, as read-ahead likes.
            for (std::size_t share = 0; share < shares_; ++share)
                threads_.emplace_back([this, share](std::stop_token stop) { stat_share(share, stop); });
        } catch (const std::system_error&) {
            // The shares of the threads that did not start are stated as they are asked for.
        }
    }

    // The stat of source `i`, once it is there; asked in order, from one thread.
    const SourceStat& at(std::size_t i) {
        if (shares_ == 0 || i % shares_ >= threads_.size()) {
            stat_one(i);
            return stats_[i];
        }
        std::atomic<unsigned>& done = done_[i % shares_];
        const auto position = static_cast<unsigned>(i / shares_);
        for (unsigned seen = done.load(std::memory_order_acquire); seen <= position;
             seen = done.load(std::memory_order_acquire))
            done.wait(seen, std::memory_order_acquire);
        return stats_[i];
    }

private:
    void stat_one(std::size_t i) {
        if (sources_[i].find('\0') != std::string::npos) return;
        // No link is followed, the file's own nor, on a card, a folder's on the way: there it may
        // lead to any file of the machine.
        SourceStat& stat = stats_[i];
        const auto fd = fileio::open_source_path(sources_[i], O_PATH, volumes_root_);
        if (fd) {
            if (::fstat(fd->get(), &stat.st) != 0) stat.error = errno;
            return;
        }
        stat.error = fd.error();
        if (stat.error != ELOOP) return;
        // The file itself a link: not a file, as a folder is not.
        if (::lstat(sources_[i].c_str(), &stat.st) == 0 && S_ISLNK(stat.st.st_mode)) {
            stat.error = 0;
            return;
        }
        stat.link = fileio::first_link_on_volume(sources_[i], volumes_root_);
    }

    void stat_share(std::size_t share, const std::stop_token& stop) {
        std::atomic<unsigned>& done = done_[share];
        for (std::size_t i = share; i < sources_.size() && !stop.stop_requested(); i += shares_) {
            stat_one(i);
            done.fetch_add(1, std::memory_order_release);
            done.notify_one();
        }
    }

    const std::vector<std::string>& sources_;
    const std::filesystem::path& volumes_root_;
    std::vector<SourceStat> stats_;
    std::size_t shares_;
    std::unique_ptr<std::atomic<unsigned>[]> done_;   // per share, the sources stated so far
    std::vector<std::jthread> threads_;   // last: stopped and joined before the rest goes
};

}  // namespace

std::string job_media_type(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return "other";
    const std::string extension = util::to_lower_full(file_name.substr(dot + 1));
    static const std::map<std::string, std::string, std::less<>> kTypes = {
        {"mp4", "video"}, {"mov", "video"}, {"mxf", "video"}, {"r3d", "video"}, {"mkv", "video"},
        {"avi", "video"}, {"braw", "video"},
        {"jpg", "photo"}, {"jpeg", "photo"}, {"png", "photo"}, {"cr2", "photo"}, {"cr3", "photo"},
        {"nef", "photo"}, {"arw", "photo"}, {"dng", "photo"},
        {"wav", "audio"}, {"mp3", "audio"}, {"aac", "audio"}, {"m4a", "audio"}, {"flac", "audio"},
    };
    const auto it = kTypes.find(extension);
    return it == kTypes.end() ? "other" : it->second;
}

std::string default_batch_name() { return "Transfer " + db::now_timestamp_text(); }

Result<BuiltJobs> build_transfer_jobs(const CreateTransferRequest& request, const std::string& batch_id,
                                      fileio::HashAlgorithm algorithm, const std::filesystem::path& volumes_root) {
    SourceStats stats(request.source_paths, volumes_root);
    BuiltJobs built;
    const std::uint64_t destinations = request.destination_directories.size() + request.cloud_destinations.size();
    built.jobs.reserve(request.source_paths.size() * destinations);
    // Local destination path -> the source file copied there. A file name has no slash and
    // is never "." or ".." (those are folders), so each folder is put in normal form once and the
    // name joined to it gives the same key as the normal form of the whole path.
    std::unordered_map<std::string, SourceIdentity> local_targets;
    local_targets.reserve(request.source_paths.size() * request.destination_directories.size());
    std::vector<std::string> normal_folders;
    for (const auto& folder : request.destination_directories) {
        auto normal = std::filesystem::path(folder).lexically_normal();
        // "." joined to a name is not in normal form; the name alone is.
        if (normal == "." || normal == "./") normal.clear();
        normal_folders.push_back(normal.string());
    }
    const std::string created = db::now_timestamp_text();
    const std::string local_algorithm(fileio::hash_algorithm_text(algorithm));
    std::vector<std::string> ids = util::new_uuids_v4(request.source_paths.size() * destinations);
    std::size_t next_id = 0;

    for (std::size_t s = 0; s < request.source_paths.size(); ++s) {
        const std::string& source = request.source_paths[s];
        const SourceStat& stat = stats.at(s);
        const struct stat& st = stat.st;
        // A NUL would cut the path short and stat another file.
        if (source.find('\0') != std::string::npos)
            return fail_runtime("Fișierul sursă nu poate fi citit: " + source +
                                " (file name contained an unexpected NUL byte)");
        if (stat.link)
            return fail_runtime("Fișierul sursă nu poate fi citit: " + source + " (" + fileio::through_link_text(*stat.link) + ")");
        if (stat.error != 0)
            return fail_runtime("Fișierul sursă nu poate fi citit: " + source + " (" + os_error_text(stat.error) + ")");
        if (!S_ISREG(st.st_mode)) return fail_runtime("Sursa nu este un fișier: " + source);

        const SourceIdentity identity{st.st_dev, st.st_ino};
        const std::string file_name = file_name_of(source);
        const std::string media_type = job_media_type(file_name);
        const auto file_size = static_cast<std::uint64_t>(st.st_size);
        const std::int64_t modified_ns =
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(st.st_mtim.tv_nsec);

        auto job_for = [&](std::string destination_type, std::string destination_path) {
            db::TransferJob job;
            job.id = std::move(ids[next_id++]);
            job.batch_id = batch_id;
            job.file_name = file_name;
            job.media_type = media_type;
            job.source_path = source;
            job.destination_type = std::move(destination_type);
            job.destination_path = std::move(destination_path);
            job.file_size = file_size;
            job.status = db::JobStatus::Queued;
            job.updated_at = created;
            return job;
        };

        for (std::size_t f = 0; f < request.destination_directories.size(); ++f) {
            auto job = job_for("local", join_folder(request.destination_directories[f], file_name));
            job.hash_algorithm = local_algorithm;
            const auto [it, fresh] = local_targets.try_emplace(join_folder(normal_folders[f], file_name), identity);
            // Another file of the batch has the name (cameras restart their numbering in every
            // folder), or the name is a temporary file's: the next free name. The same file
            // listed twice keeps one name.
            if ((!fresh && !(it->second == identity)) || fileio::is_part_name(file_name)) {
                // A key stays where it is when the map grows.
                const std::string& target = it->first;
                for (unsigned number = 1;; ++number) {
                    const auto [numbered, free] = local_targets.try_emplace(fileio::delivery_path(target, number), identity);
                    if (free || numbered->second == identity) {
                        job.destination_path = fileio::delivery_path(job.destination_path, number);
                        break;
                    }
                }
            }
            built.sources.push_back(JobSource{job.id, file_size, modified_ns, std::nullopt});
            built.jobs.push_back(std::move(job));
        }
        for (const auto& cloud : request.cloud_destinations) {
            auto job = job_for("cloud", cloud_path(cloud.display_path, file_name));
            job.hash_algorithm = "MD5";
            job.cloud_instance_id = cloud.instance_id;
            job.cloud_folder_id = cloud.folder_id;
            built.jobs.push_back(std::move(job));
        }
        built.total_bytes += file_size * destinations;
    }
    return built;
}

}  // namespace tarnel::transfer
