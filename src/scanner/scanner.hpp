#pragma once
// The media scanner: the media files of a card, drive or folder, newest first, with totals
// per kind. On a card only its camera folders are walked; hidden, system and backup folders
// are never entered; a result holds at most 10,000 files and is reused for 5 seconds.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/media_file.hpp"
#include "scanner/walker.hpp"
#include "util/error.hpp"

namespace tarnel::scanner {

inline constexpr std::size_t kMaxFiles = 10'000;
inline constexpr std::size_t kCardFolderDepth = 8;
inline constexpr std::size_t kFolderDepth = 6;
inline constexpr std::chrono::seconds kCacheLifetime{5};
inline constexpr std::size_t kCacheEntries = 8;

// Blocking. Fails only when `path` does not exist: "Directorul nu există: " + path.
[[nodiscard]] Result<ScanResult> scan_directory(const std::string& path);

[[nodiscard]] bool should_skip_name(std::string_view name);
void filter_read_dir(std::vector<WalkItem>& children);
// Appends the entry to `files` and counts it when it is a media file; else nothing.
void build_media_file(const WalkEntry& entry, const std::string& scanned_path, std::vector<MediaFile>& files,
                      VolumeMediaStats& stats);

// The walk the scanner makes: skipped names pruned, media files' status taken while reading.
[[nodiscard]] WalkOptions media_walk_options(std::size_t max_depth);

// The top-level camera folders of `path` (DCIM, PRIVATE, ... in any letter case), in listing order.
[[nodiscard]] std::vector<std::string> card_folders(const std::string& path);

// The form in which equal paths are one key: components, without empty or "." parts.
[[nodiscard]] std::string cache_key(std::string_view path);
// `path` with `base` taken off its front by whole components; `path` itself when not under it.
[[nodiscard]] std::string relative_to(const std::string& path, const std::string& base);

// Results of recent scans by path, one per process.
class ScanCache {
public:
    using Instant = std::chrono::steady_clock::time_point;
    [[nodiscard]] std::optional<ScanResult> lookup(std::string_view path, Instant now);
    void store(std::string_view path, Instant when, const ScanResult& result);
    [[nodiscard]] std::size_t size();
    static ScanCache& instance();

private:
    struct Entry {
        Instant stored;
        ScanResult result;
    };
    std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace tarnel::scanner
