/*
 * Asks Drive which account an access token belongs to and gives back its e-mail address, or an
 * error for a failed send, a status outside 2xx or an unusable body.
 */
#include "drive/account.hpp"

#include <fmt/format.h>

#include "drive/request_policy.hpp"
#include "util/json.hpp"

namespace tarnel::drive {

namespace {
constexpr const char* kLabel = "Citire cont Google Drive";
constexpr auto kAccountTimeout = std::chrono::seconds(30);
}

Result<std::string> read_account_email(const DriveClient& client, const std::string& access_token) {
    auto reply = client.http->send(util::HttpRequest{
        .url = client.endpoints.api_base + "/drive/v3/about",
        .query = {{"fields", "user(emailAddress)"}},
        .headers = {{"Authorization", "Bearer " + access_token}},
        .timeout = kAccountTimeout,
        .max_body = 64 * 1024,
    });
    if (!reply) return fail_runtime(fmt::format("{}: {}", kLabel, reply.error().text));
    if (reply->status < 200 || reply->status > 299)
        return fail(drive_api_error(client, kLabel, reply->status, reply->body));
    // With exceptions off, a malformed body gives a discarded value, which the next check turns
    // into an error.
    const Json about = Json::parse(reply->body, nullptr, false);
    // Each level is checked before it is indexed, since operator[] on a const Json requires the
    // key to exist.
    if (about.is_discarded() || !about.is_object() || !about.contains("user") || !about["user"].is_object() ||
        !about["user"].contains("emailAddress") || !about["user"]["emailAddress"].is_string())
        return fail_runtime(fmt::format("{}: răspunsul nu conține adresa de e-mail a contului", kLabel));
    return about["user"]["emailAddress"].get<std::string>();
}

}  // namespace tarnel::drive
