#pragma once
// The scanner's records and the JSON form in which pages read them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace tarnel::scanner {

enum class MediaType { Video, Photo, Audio };

struct MediaFile {
    std::string path;
    std::string relative_path;
    std::string name;
    std::string extension;
    std::uint64_t size = 0;
    std::uint64_t modified_at_ms = 0;
    MediaType media_type = MediaType::Video;
};

struct VolumeMediaStats {
    std::uint64_t video_count = 0;
    std::uint64_t video_bytes = 0;
    std::uint64_t photo_count = 0;
    std::uint64_t photo_bytes = 0;
    std::uint64_t audio_count = 0;
    std::uint64_t audio_bytes = 0;
    std::uint64_t total_files = 0;
    std::uint64_t total_bytes = 0;

    void add(MediaType type, std::uint64_t size);
    bool operator==(const VolumeMediaStats&) const = default;
};

struct ScanResult {
    std::vector<MediaFile> files;   // newest first
    VolumeMediaStats stats;         // of exactly these files
    // More media lay there than the cap lets a result hold: the list is not the whole volume.
    bool truncated = false;
};

[[nodiscard]] std::string_view media_type_name(MediaType type);
// Only "video", "photo" and "audio", case-sensitively.
[[nodiscard]] std::optional<MediaType> parse_media_type(std::string_view text);

[[nodiscard]] Json to_json(const MediaFile& file);
[[nodiscard]] Json to_json(const VolumeMediaStats& stats);
[[nodiscard]] Json to_json(const ScanResult& result);

}  // namespace tarnel::scanner
