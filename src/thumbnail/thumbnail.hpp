#pragma once
// Thumbnails of local photos and videos as PNG data URLs, made by ffmpegthumbnailer and kept
// in a per-user cache. An image belongs to one version of its source (path, size and
// modification time), so a reused camera file name never shows another file's picture.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace tarnel::thumbnail {

inline constexpr std::string_view kLogTarget = "tarnel_app_lib::thumbnail";
inline constexpr std::string_view kTool = "ffmpegthumbnailer";
inline constexpr std::uint32_t kDefaultSize = 256;

// A tool that takes longer is killed and the request fails, so a bad file (a dying card) holds
// its place among the images being made for this long at most. A large raw photo or a long
// clip on a slow card takes a few seconds.
inline constexpr std::chrono::milliseconds kToolTimeLimit = std::chrono::seconds(30);

struct ThumbnailOptions {
    std::chrono::milliseconds timeout = kToolTimeLimit;
    // Where cards and drives are mounted: a file below it is looked at through no link at all.
    std::filesystem::path volumes_root = {};
};

[[nodiscard]] std::uint32_t size_bucket(std::uint32_t size);
[[nodiscard]] std::uint32_t tool_size(std::uint32_t size);
// 16 lower-case hex digits, the same in every run.
[[nodiscard]] std::string path_hash(std::string_view path);

// HOME/Library/Caches/com.quorvel.tarnel/thumbnails, or a private per-user folder under /tmp.
[[nodiscard]] std::filesystem::path cache_root();

// Blocking: the data URL "data:image/png;base64,..." of `path`, made when not yet cached.
[[nodiscard]] Result<std::string> get_media_thumbnail_blocking(const std::string& path,
                                                                std::optional<std::uint32_t> size,
                                                                const ThumbnailOptions& options = {});

}  // namespace tarnel::thumbnail
