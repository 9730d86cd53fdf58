/*
 * Splits the extension off a file name and finds its media type in three fixed sets. The extension
 * keeps its case, so a caller lowers it between the two steps.
 */
#include "scanner/media_types.hpp"

#include <set>

#include "util/text.hpp"

namespace tarnel::scanner {

namespace {

using ExtensionSet = std::set<std::string, std::less<>>;

// Built on first use and then shared; std::less<> lets a string_view be looked up without making a
// string.
const ExtensionSet& video_extensions() {
    static const ExtensionSet set = {"mp4", "mov", "mxf", "braw", "r3d", "ari", "mkv", "avi", "mts"};
    return set;
}
const ExtensionSet& photo_extensions() {
    static const ExtensionSet set = {"jpg", "jpeg", "png", "cr2", "cr3", "nef", "arw", "dng", "raf", "heic", "tiff"};
    return set;
}
const ExtensionSet& audio_extensions() {
    static const ExtensionSet set = {"wav", "mp3", "aac", "flac", "aiff", "m4a", "ogg"};
    return set;
}

}  // namespace

std::optional<std::string> file_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    // "clip.MP4" gives "MP4", ".mp4" gives nothing, and "clip." gives an empty extension, which no
    // set holds.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string_view extension = name.substr(dot + 1);
    if (!util::is_valid_utf8(extension)) return std::nullopt;
    return std::string(extension);
}

std::optional<MediaType> media_type_for_extension(std::string_view extension) {
    // No extension stands in two sets, so the order of the lookups does not affect the answer.
    if (video_extensions().contains(extension)) return MediaType::Video;
    if (photo_extensions().contains(extension)) return MediaType::Photo;
    if (audio_extensions().contains(extension)) return MediaType::Audio;
    return std::nullopt;
}

}  // namespace tarnel::scanner
