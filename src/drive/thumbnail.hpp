#pragma once
// A Drive thumbnail as a data address for the page. The account's token goes only to Google's
// thumbnail hosts over https; every other address is fetched without it, and nothing but
// http and https is fetched at all.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drive/drive_client.hpp"
#include "util/error.hpp"

namespace tarnel::drive {

// A thumbnail is a few hundred kilobytes; anything far larger is not one.
inline constexpr std::size_t kMaxThumbnailBytes = 10 * 1024 * 1024;

// True when the address is https and its host (as the request would connect to it) equals an
// allowed host or ends with "." and one.
[[nodiscard]] bool qualifies_for_token(std::string_view url, const std::vector<std::string>& allowed_hosts);

// "image/jpeg" unless the header is present and only visible ASCII and tabs.
[[nodiscard]] std::string thumbnail_media_type(const std::optional<std::string>& content_type);

// One GET, no retry, redirects not followed: "data:<type>;base64,<bytes>".
[[nodiscard]] Result<std::string> fetch_thumbnail(const DriveClient& client, const std::string& access_token,
                                                  const std::string& url);

}  // namespace tarnel::drive
