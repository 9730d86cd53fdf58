/*
 * Turns a copy request into jobs and decides, before the copies run, which destinations cannot
 * take them. plan_transfer_batch builds the jobs, then checks limits, then compares folders, and
 * last records the medium of each source. A problem with a folder ends the plan at once, while a
 * problem with one file is stored in refusals under its job id. The limit check and the media
 * recording share one MediumFinder. check_local_folders stands apart: plan_transfer_batch does not
 * call it, so mounts and absolute paths are checked only where a caller asks for it.
 */
#include "transfer/batch_plan.hpp"

#include <filesystem>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "fileio/attempt_files.hpp"
#include "fileio/medium.hpp"
#include "fileio/path_limits.hpp"
#include "fileio/same_file.hpp"
#include "platform/mounts.hpp"
#include "volumes/volume_list.hpp"

namespace tarnel::transfer {

namespace {

namespace fs = std::filesystem;

// Purely textual: "/a/b.mov" gives "/a", "/b.mov" gives "/" and "b.mov" gives ".". The result may
// point into `path`, so the string behind it must outlive every map or set that keeps the result
// as a key.
std::string_view folder_of(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

// The folder of a source, however a destination spells it, would receive no copy: every file
// "copied" there is the source itself. Two spellings of one folder would make one copy where
// the user counts two. The same text given twice is the request's own repetition and stays
// allowed. Folders are compared, not files, each once.
Result<> check_destination_identity(const CreateTransferRequest& request) {
    if (request.destination_directories.empty()) return {};
    fileio::PlaceFinder places;
    // The pointers lead into the request's own strings, which stay put for the whole call; they
    // keep the user's spelling for the messages.
    std::vector<std::pair<const std::string*, fileio::Place>> destinations;
    for (const auto& folder : request.destination_directories) {
        bool repeated = false;
        for (const auto& [text, place] : destinations) repeated = repeated || *text == folder;
        if (repeated) continue;
        // A folder with nothing readable on its path is left to the copy, which says why.
        auto place = places.folder(folder);
        if (!place) continue;
        // Compared with the earlier destinations only, so each pair is tested once and the message
        // names the earlier one first.
        for (const auto& [text, other] : destinations)
            if (fileio::same_place(*place, other))
                return fail_runtime("Destinațiile " + *text + " și " + folder +
                                    " sunt același folder: s-ar face o singură copie, nu două. Alege alt folder "
                                    "destinație.");
        destinations.emplace_back(&folder, std::move(*place));
    }
    // Keyed by text, so a thousand sources in "/card/A" cost one lookup. Another spelling of that
    // folder gets its own lookup and is still caught, because places are compared and not names.
    std::unordered_set<std::string_view> seen;
    for (const auto& source : request.source_paths) {
        const std::string_view folder = folder_of(source);
        if (!seen.insert(folder).second) continue;
        const auto place = places.folder(std::string(folder));
        if (!place) continue;
        for (const auto& [text, destination] : destinations)
            if (fileio::same_place(*place, destination))
                return fail_runtime("Destinația " + *text + " este chiar folderul fișierelor sursă (" +
                                    std::string(folder) +
                                    "): copiile ar fi chiar fișierele sursă și nu s-ar copia nimic. Alege alt "
                                    "folder destinație.");
    }
    return {};
}

// A path that the system cannot hold would never come to exist, however long the wait: a folder
// over the limits refuses the batch, a file's own name or size only its job.
Result<> check_destination_limits(PlannedBatch& plan, fileio::MediumFinder& media) {
    // The keys are views into the jobs' destination paths, so the job list must not change while
    // this map lives.
    std::unordered_map<std::string_view, fileio::FileSystemLimits> limits;
    for (const auto& job : plan.built.jobs) {
        if (job.destination_type == "cloud") continue;
        const std::string_view folder = folder_of(job.destination_path);
        // Only the first job of a folder finds its entry new and pays for the lookup; later jobs
        // reuse the stored limits.
        auto [at, added] = limits.try_emplace(folder);
        if (added) {
            const std::string text(folder);
            at->second = fileio::limits_of(fs::path(text), media.of_path(text));
        }
        const auto& fits = at->second;
        // The ".part" path is checked together with the final one, since the copy writes there
        // first. Its name depends on the file system's name limit, so the limits must be known
        // before it is built.
        if (auto refused = fileio::over_path_limits(
                job.destination_path, fileio::part_path_for(job.destination_path, fits.name_limit), fits))
            return fail_runtime(*refused);
        // The size is tested only when the name fits, so a job carries a single reason.
        auto refused = fileio::over_name_limit(job.destination_path, fits);
        if (!refused) refused = fileio::over_file_size_limit(job.destination_path, job.file_size, fits);
        if (refused) plan.refusals.emplace(job.id, std::move(*refused));
    }
    return {};
}

// Each source's medium, looked up once for each folder of sources.
void record_source_media(BuiltJobs& built, fileio::MediumFinder& media) {
    std::unordered_map<std::string_view, std::optional<std::string>> by_folder;
    // Counts local jobs only: built.sources is taken to hold one entry for each job that is not a
    // cloud one, in job order. For jobs local, cloud, local the entries used are 0 and 1;
    // advancing on the cloud job would give the third job's medium to the wrong entry.
    std::size_t next = 0;
    for (const auto& job : built.jobs) {
        if (job.destination_type == "cloud") continue;
        auto [at, added] = by_folder.try_emplace(folder_of(job.source_path));
        // The first source seen stands for its whole folder. When no medium is found the entry
        // stays empty, and so does that of every other source there.
        if (added)
            if (auto medium = media.of_path(job.source_path)) at->second = medium->identity;
        built.sources[next++].medium = at->second;
    }
}

}  // namespace

std::string unplugged_text(const std::string& volume, const std::string& folder) {
    return "Unitatea " + fs::path(volume).filename().string() + " nu este conectată; destinația " + folder +
           " nu poate fi folosită.";
}

Result<> check_local_folders(const platform::Settings& settings, const std::vector<std::string>& folders) {
    if (folders.empty()) return {};
    // The volumes root, the mount table and fstab are read once, so all the folders are judged
    // against the same state.
    const auto root = volumes::volumes_root(settings);
    const auto mounts = platform::read_mount_table();
    const auto fstab = platform::read_fstab(settings.fstab_path);
    for (const auto& folder : folders) {
        if (folder.empty() || folder.front() != '/')
            return fail_runtime("Destinația trebuie să fie o cale absolută: \"" + folder + "\"");
        std::error_code ec;
        // Links and ".." are resolved as far as the path exists, so a folder is judged by where it
        // leads. If that fails, only the text is tidied.
        fs::path resolved = fs::weakly_canonical(fs::path(folder), ec);
        if (ec) resolved = fs::path(folder).lexically_normal();
        if (auto volume = volumes::unmounted_volume_of(resolved, root, mounts))
            return fail_runtime(unplugged_text(volume->string(), folder));
        const fs::path existing = volumes::nearest_existing(resolved);
        // Nothing below "/" exists on the path: for "/foo/bar" the refusal names "foo", the first
        // component after the root. "/" itself has no relative part and passes this test.
        if (existing == existing.root_path() && resolved.has_relative_path())
            return fail_runtime("Dosarul /" + std::next(resolved.begin())->string() +
                                " nu există și nu se creează dosare direct în /; destinația " + folder +
                                " nu poate fi folosită.");
        // The nearest existing folder is tested because the destination may still have to be made:
        // for "/mnt/disk/new" with only "/mnt/disk" present, the mount point is what must be
        // looked up.
        if (volumes::is_unmounted_fstab_mount_point(existing, mounts, fstab))
            return fail_runtime(unplugged_text(existing.string(), folder));
    }
    return {};
}

Result<PlannedBatch> plan_transfer_batch(const CreateTransferRequest& request, const std::string& batch_id,
                                         fileio::HashAlgorithm algorithm, const std::filesystem::path& volumes_root) {
    auto built = build_transfer_jobs(request, batch_id, algorithm, volumes_root);
    if (!built) return fail(built.error());
    PlannedBatch plan{std::move(*built), {}};
    fileio::MediumFinder media;
    // Limits are filled into the plan while it is checked, so `refusals` is complete once this
    // returns. Source media come last, spending their lookups only on a batch that passed both
    // checks.
    if (auto checked = check_destination_limits(plan, media); !checked) return fail(checked.error());
    if (auto checked = check_destination_identity(request); !checked) return fail(checked.error());
    record_source_media(plan.built, media);
    return plan;
}

}  // namespace tarnel::transfer
