/*
 * Scans a folder for media files and keeps recent results in a process-wide cache. scan_directory
 * checks the path, asks the cache, and otherwise walks either the camera-card folders directly
 * below the path or, when there are none, the path itself. The walk drops skipped names, and each
 * remaining media file is added to the list and the stats together. The result is then sorted
 * newest first and stored. Concurrent scans share only the cache, whose mutex is not held during a
 * walk.
 */
#include "scanner/scanner.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "scanner/media_types.hpp"
#include "util/path_text.hpp"
#include "util/text.hpp"

namespace tarnel::scanner {

namespace {

std::vector<std::string_view> split_components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        const std::size_t slash = path.find('/', i);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        const std::string_view part = path.substr(i, end - i);
        // Empty parts vanish, and "." stays only as the first part: "./a//b/./c" gives ".", "a",
        // "b", "c". A ".." is kept as written.
        if (!part.empty() && !(part == "." && !parts.empty())) parts.push_back(part);
        i = end + 1;
    }
    return parts;
}

std::uint64_t modified_ms(const FileStatus& status) {
    // Times before 1970 have no unsigned form and become 0.
    if (status.mtime_sec < 0) return 0;
    const auto seconds = static_cast<std::uint64_t>(status.mtime_sec);
    const std::uint64_t millis = static_cast<std::uint64_t>(status.mtime_nsec) / 1'000'000;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Checked by division before multiplying, so a huge time stops at the maximum instead of
    // wrapping. In the usual case 2 s and 500,000,000 ns give 2500.
    if (seconds > (kMax - millis) / 1000) return kMax;
    return seconds * 1000 + millis;
}

std::string join(const std::string& parent, const std::string& name) {
    if (parent.empty()) return name;
    // Avoids a double slash when the parent is the root: "/" and "a" give "/a".
    if (parent.back() == '/') return parent + name;
    return parent + "/" + name;
}

bool is_media_entry(const WalkEntry& entry) {
    if (entry.kind != EntryKind::File || should_skip_name(entry.name)) return false;
    const auto extension = file_extension(entry.name);
    return extension && media_type_for_extension(util::ascii_lower(*extension)).has_value();
}

// Once the result is full the walk goes on only until it meets one more media file, so that the
// result can say it was cut without walking the rest of the volume.
void walk_into(const std::string& root, std::size_t max_depth, const std::string& scanned_path, ScanResult& result) {
    // Card folders are walked one after another into the same result, so a cut in one skips the
    // rest. A result that is full but not yet marked as cut still walks on.
    if (result.truncated) return;
    walk(root, media_walk_options(max_depth), [&](const WalkItem& item) {
        const auto* entry = std::get_if<WalkEntry>(&item);
        if (result.files.size() >= kMaxFiles) {
            // A volume with exactly kMaxFiles media files meets no further one and is not marked
            // as truncated.
            if (entry && is_media_entry(*entry)) result.truncated = true;
            return !result.truncated;
        }
        if (entry) build_media_file(*entry, scanned_path, result.files, result.stats);
        return true;
    });
}

}  // namespace

WalkOptions media_walk_options(std::size_t max_depth) {
    WalkOptions options;
    options.max_depth = max_depth;
    options.read_dir = filter_read_dir;
    // The walk's threads take the status of media files, so the caller never looks one up by path.
    options.wants_status = [](const WalkEntry& entry) {
        const auto extension = file_extension(entry.name);
        return extension && media_type_for_extension(util::ascii_lower(*extension)).has_value();
    };
    return options;
}

bool should_skip_name(std::string_view raw) {
    // Applies to files and folders alike. Listed names must match as a whole in any ASCII case
    // ("Library", but not "library2"), while the ".photoslibrary" ending is case-sensitive.
    if (raw.empty()) return false;
    if (raw.front() == '.') return true;
    const std::string name = util::to_utf8_lossy(raw);
    for (std::string_view skipped : {"$recycle.bin", "node_modules", "applications", "library", "backups.backupdb",
                                     "System Volume Information"})
        if (util::equals_ignore_ascii_case(name, skipped)) return true;
    return name.ends_with(".photoslibrary");
}

void filter_read_dir(std::vector<WalkItem>& children) {
    std::erase_if(children, [](const WalkItem& item) {
        const auto* entry = std::get_if<WalkEntry>(&item);
        // Items that hold no WalkEntry are removed too.
        return !entry || should_skip_name(entry->name);
    });
}

void build_media_file(const WalkEntry& entry, const std::string& scanned_path, std::vector<MediaFile>& files,
                      VolumeMediaStats& stats) {
    if (entry.kind != EntryKind::File || should_skip_name(entry.name)) return;
    const auto extension = file_extension(entry.name);
    if (!extension) return;
    const std::string lower = util::ascii_lower(*extension);
    const auto type = media_type_for_extension(lower);
    if (!type) return;
    const std::string path = join(entry.parent_path, entry.name);
    // The walk normally brings the status along; the lookup by path is the fallback. A file whose
    // status cannot be had is left out of both the list and the stats.
    const auto status = entry.status ? entry.status : link_status(path);
    if (!status) return;
    MediaFile file;
    // The path is what the pages send back to copy, preview or reveal the file: it keeps the
    // exact bytes. The name and the relative path are for reading.
    file.path = util::path_to_text(path);
    file.relative_path = util::to_utf8_lossy(relative_to(path, scanned_path));
    file.name = util::to_utf8_lossy(entry.name);
    file.extension = lower;
    file.size = status->size;
    file.modified_at_ms = modified_ms(*status);
    file.media_type = *type;
    // Must stay paired with the push below: the stats describe exactly the listed files.
    stats.add(file.media_type, file.size);
    files.push_back(std::move(file));
}

// Looks at direct children only, so no returned folder lies inside another and no file is scanned
// twice. A folder that cannot be opened gives an empty list, the same as one without card folders.
std::vector<std::string> card_folders(const std::string& path) {
    static constexpr std::array<std::string_view, 8> kCardFolderNames = {
        "DCIM", "BRAW", "AVCHD", "M4ROOT", "XDROOT", "PRIVATE", "MP_ROOT", "CONTENTS"};
    std::vector<std::string> found;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return found;
    while (const dirent* d = ::readdir(dir)) {
        bool is_dir = d->d_type == DT_DIR;
        // Some file systems do not report the entry type, so it is asked for here. Links are not
        // followed, which matches the other branch, where a link is not DT_DIR either.
        if (d->d_type == DT_UNKNOWN) {
            struct stat st{};
            is_dir = ::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (!is_dir) continue;
        const std::string name = util::to_utf8_lossy(d->d_name);
        for (std::string_view card : kCardFolderNames)
            if (util::equals_ignore_ascii_case(name, card)) {
                // Joins the raw name, not the lossy one used for comparing, so the path still
                // opens the folder.
                found.push_back(join(path, d->d_name));
                break;
            }
    }
    ::closedir(dir);
    return found;
}

// Spellings of one path share a key: "/media//card/" and "/media/card" both give "/media/card".
// Links and ".." are not resolved, and the leading slash keeps absolute and relative paths apart.
std::string cache_key(std::string_view path) {
    std::string key = path.starts_with('/') ? "/" : "";
    bool first = true;
    for (std::string_view part : split_components(path)) {
        if (!first) key += '/';
        key += part;
        first = false;
    }
    return key;
}

std::string relative_to(const std::string& path, const std::string& base) {
    if (path.starts_with('/') != base.starts_with('/')) return path;
    const auto p = split_components(path);
    const auto b = split_components(base);
    // Compares whole components: with base "/a/b", "/a/b/c.mp4" gives "c.mp4", while "/a/bc/x.mp4"
    // is not below it and comes back unchanged. Equal paths give an empty text.
    if (p.size() < b.size() || !std::equal(b.begin(), b.end(), p.begin())) return path;
    std::string relative;
    for (std::size_t i = b.size(); i < p.size(); ++i) {
        if (!relative.empty()) relative += '/';
        relative += p[i];
    }
    return relative;
}

std::optional<ScanResult> ScanCache::lookup(std::string_view path, Instant now) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(cache_key(path));
    if (it == entries_.end()) return std::nullopt;
    // Callers read the clock before taking the lock, so another thread may have stored a later
    // time meanwhile; such an entry counts as age zero.
    const auto age = now > it->second.stored ? now - it->second.stored : Instant::duration::zero();
    if (age >= kCacheLifetime) return std::nullopt;
    // Hands out a copy, since the entry may be replaced or erased once the lock is released.
    return it->second.result;
}

void ScanCache::store(std::string_view path, Instant when, const ScanResult& result) {
    std::lock_guard lock(mutex_);
    // Expired entries are never answered again: they go, and the oldest go past the bound.
    std::erase_if(entries_, [when](const auto& e) { return when - e.second.stored >= kCacheLifetime; });
    // Makes room before the insert, so the cache never exceeds kCacheEntries. That bound must be
    // above zero, or there would be no oldest entry to erase.
    while (entries_.size() >= kCacheEntries) {
        auto oldest = std::ranges::min_element(entries_, {}, [](const auto& e) { return e.second.stored; });
        entries_.erase(oldest);
    }
    entries_.insert_or_assign(cache_key(path), Entry{when, result});
}

std::size_t ScanCache::size() {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

ScanCache& ScanCache::instance() {
    static ScanCache cache;
    return cache;
}

Result<ScanResult> scan_directory(const std::string& path) {
    struct stat st{};
    // A NUL ends the path for the system: what it names is not this path.
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0)
        return fail_runtime("Directorul nu există: " + path);
    ScanCache& cache = ScanCache::instance();
    if (auto cached = cache.lookup(path, std::chrono::steady_clock::now())) return std::move(*cached);

    ScanResult result;
    const auto cards = card_folders(path);
    if (cards.empty()) {
        walk_into(path, kFolderDepth, path, result);
    } else {
        // With card folders present, media elsewhere under the path is not scanned. Relative paths
        // still start from the given path, as in "DCIM/100/x.jpg".
        for (const auto& card : cards) walk_into(card, kCardFolderDepth, path, result);
    }
    // Files with equal times keep the order in which the walk met them. The cap has already been
    // applied by then, in walk order.
    std::stable_sort(result.files.begin(), result.files.end(),
                     [](const MediaFile& a, const MediaFile& b) { return a.modified_at_ms > b.modified_at_ms; });
    // The clock is read again, so the lifetime counts from the end of the scan and a long walk
    // does not use it up.
    cache.store(path, std::chrono::steady_clock::now(), result);
    return result;
}

}  // namespace tarnel::scanner
