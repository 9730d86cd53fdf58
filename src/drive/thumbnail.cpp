/*
 * Fetches a thumbnail with one request sent straight through the HTTP client, outside the request
 * policy, and returns it as a data address. The URL's origin decides whether the caller's token
 * goes along; an address that does not qualify is still requested, just without it.
 */
#include "drive/thumbnail.hpp"

#include <algorithm>

#include "drive/request_policy.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace tarnel::drive {

bool qualifies_for_token(std::string_view url, const std::vector<std::string>& allowed_hosts) {
    // The parser of the request itself decides the host, so "https://allowed@evil/" and
    // "https://evil/?allowed" are seen for what they are.
    const auto origin = util::url_origin(url);
    if (!origin || origin->scheme != "https" || origin->host.empty()) return false;
    const std::string& host = origin->host;
    return std::any_of(allowed_hosts.begin(), allowed_hosts.end(), [&](const std::string& allowed) {
        const std::string entry = util::ascii_lower(allowed);
        // Every string ends with an empty one, so an empty entry would otherwise match any host
        // that ends in a dot.
        if (entry.empty()) return false;
        // For the entry "a.com", "x.a.com" passes because the character before the suffix is a
        // dot, while "xa.com" has an "x" there and fails.
        return host == entry || (host.size() > entry.size() && host.ends_with(entry) &&
                                 host[host.size() - entry.size() - 1] == '.');
    });
}

std::string thumbnail_media_type(const std::optional<std::string>& content_type) {
    if (!content_type) return "image/jpeg";
    const bool visible = std::all_of(content_type->begin(), content_type->end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte <= 0x7e);
    });
    // The value is copied into the data address unchanged, so one with control or non-ASCII bytes
    // is replaced whole.
    return visible ? *content_type : "image/jpeg";
}

Result<std::string> fetch_thumbnail(const DriveClient& client, const std::string& access_token,
                                    const std::string& url) {
    util::HttpRequest request{.url = url, .max_body = kMaxThumbnailBytes};
    if (qualifies_for_token(url, client.endpoints.thumbnail_hosts))
        request.headers.emplace_back("Authorization", "Bearer " + access_token);
    auto reply = client.http->send(request);
    if (!reply) {
        const auto& error = reply.error();
        // A head that arrived means the request went out; what failed was its body, unless the
        // status already refused it.
        if (error.status == 0) return fail_runtime("Eroare descărcare miniatură: " + error.text);
        // A 404 whose body broke off is reported as the 404; a 200 whose body broke off falls
        // through to the read error below.
        if (error.status < 200 || error.status > 299)
            return fail_runtime("Serverul a returnat codul " + status_text(error.status) +
                                " la descărcarea miniaturii");
        return fail_runtime("Eroare citire octeți miniatură: " + error.text);
    }
    if (reply->status < 200 || reply->status > 299)
        return fail_runtime("Serverul a returnat codul " + status_text(reply->status) + " la descărcarea miniaturii");
    return "data:" + thumbnail_media_type(reply->header("content-type")) + ";base64," + util::base64_encode(reply->body);
}

}  // namespace tarnel::drive
