/*
 * Keeps the per-type totals of media files and turns scan records into JSON for the pages. The
 * to_json overloads nest: a result's form is built from those of its files and its stats, and a
 * file's type is written by its name. The key names are what the pages read, so renaming one
 * changes that interface.
 */
#include "scanner/media_file.hpp"

namespace tarnel::scanner {

void VolumeMediaStats::add(MediaType type, std::uint64_t size) {
    switch (type) {
        case MediaType::Video: ++video_count; video_bytes += size; break;
        case MediaType::Photo: ++photo_count; photo_bytes += size; break;
        case MediaType::Audio: ++audio_count; audio_bytes += size; break;
    }
    // The totals grow with every call, so they equal the sum of the three types: a video of 100
    // bytes and a photo of 20 give 2 files and 120 bytes.
    ++total_files;
    total_bytes += size;
}

std::string_view media_type_name(MediaType type) {
    switch (type) {
        case MediaType::Video: return "video";
        case MediaType::Photo: return "photo";
        case MediaType::Audio: return "audio";
    }
    // Reached only by a value outside the three enumerators.
    return "video";
}

// The inverse of media_type_name; a new type needs its name in both.
std::optional<MediaType> parse_media_type(std::string_view text) {
    if (text == "video") return MediaType::Video;
    if (text == "photo") return MediaType::Photo;
    if (text == "audio") return MediaType::Audio;
    return std::nullopt;
}

Json to_json(const MediaFile& file) {
    Json j;
    j["path"] = file.path;
    j["relativePath"] = file.relative_path;
    j["name"] = file.name;
    j["extension"] = file.extension;
    j["size"] = file.size;
    j["modifiedAtMs"] = file.modified_at_ms;
    j["mediaType"] = media_type_name(file.media_type);
    return j;
}

Json to_json(const VolumeMediaStats& s) {
    Json j;
    j["videoCount"] = s.video_count;
    j["videoBytes"] = s.video_bytes;
    j["photoCount"] = s.photo_count;
    j["photoBytes"] = s.photo_bytes;
    j["audioCount"] = s.audio_count;
    j["audioBytes"] = s.audio_bytes;
    j["totalFiles"] = s.total_files;
    j["totalBytes"] = s.total_bytes;
    return j;
}

Json to_json(const ScanResult& result) {
    Json files = Json::array();
    for (const auto& file : result.files) files.push_back(to_json(file));
    Json j;
    j["files"] = std::move(files);
    j["stats"] = to_json(result.stats);
    j["truncated"] = result.truncated;
    return j;
}

}  // namespace tarnel::scanner
