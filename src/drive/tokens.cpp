#include "drive/tokens.hpp"

#include <chrono>

#include "drive/credentials.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"

namespace tarnel::drive {

namespace {

constexpr std::uint64_t kExpiryMargin = 60;
constexpr std::uint64_t kDefaultLifetime = 3600;

std::uint64_t now_seconds(const DriveClient& client) {
    const auto since = client.services.clock->wall_now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::expected<GoogleTokenResponse, std::string> parse_token_response(std::string_view body) {
    auto json = util::parse_strict_json(body);
    if (!json) return std::unexpected(json.error());
    auto record = util::JsonRecord::read(*json, "struct GoogleTokenResponse",
                                         {"access_token", "token_type", "expires_in", "refresh_token", "scope"});
    if (!record) return std::unexpected(record.error());
    GoogleTokenResponse out;
    if (auto failed = record->fill({{"access_token", &out.access_token}, {"token_type", &out.token_type}},
                                   {{"refresh_token", &out.refresh_token}, {"scope", &out.scope}}))
        return std::unexpected(*failed);
    auto expires = record->optional_u64("expires_in");
    if (!expires) return std::unexpected(expires.error());
    out.expires_in = *expires;
    return out;
}

std::expected<util::HttpResponse, util::HttpError> post_token_form(const GoogleEndpoints& endpoints,
                                                                   const util::QueryPairs& form) {
    auto http = util::HttpClient::create({.connect_timeout = std::chrono::seconds(15)});
    return http->send(util::HttpRequest{
        .method = "POST",
        .url = endpoints.token_url,
        .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
        .body = util::form_encode(form),
        .timeout = endpoints.token_timeout,
    });
}

// The refreshed or exchanged record goes back to the store; a failure only means the next
// call refreshes again.
void store_quietly(const DriveClient& client, const std::string& instance_id, const StoredGoogleCredentials& record) {
    auto text = serialize_stored_credentials(record);
    if (!text) return;
    (void)write_stored_credentials(CredentialStore{client.database, client.services.keys}, instance_id, *text);
}

}  // namespace

Result<GoogleTokenResponse> exchange_authorization_code(const GoogleEndpoints& endpoints, const std::string& code,
                                                        const std::string& client_id, const std::string& client_secret,
                                                        const std::optional<std::string>& code_verifier) {
    util::QueryPairs form = {{"client_id", client_id},
                             {"client_secret", client_secret},
                             {"code", code},
                             {"redirect_uri", OAUTH_REDIRECT_URI},
                             {"grant_type", "authorization_code"}};
    if (code_verifier) form.emplace_back("code_verifier", *code_verifier);
    auto reply = post_token_form(endpoints, form);
    if (!reply) return fail_runtime("Eroare conexiune la token endpoint Google: " + reply.error().text);
    if (reply->status < 200 || reply->status > 299)
        return fail_runtime("Google OAuth a respins schimbul de token: " + util::to_utf8_lossy(reply->body));
    auto parsed = parse_token_response(reply->body);
    if (!parsed) return fail_runtime("Eroare parsare răspuns token: " + parsed.error());
    return std::move(*parsed);
}

Result<std::optional<std::string>> get_valid_access_token(const DriveClient& client, const std::string& instance_id) {
    auto entry = read_stored_credentials(CredentialStore{client.database, client.services.keys}, instance_id);
    if (!entry) return fail(entry.error());
    const std::optional<std::string> none;
    if (!*entry || !util::is_valid_utf8(**entry) || util::trim_white_space(**entry).empty()) return none;
    auto parsed = parse_stored_credentials(**entry);
    if (!parsed) return none;
    StoredGoogleCredentials record = std::move(*parsed);

    const std::uint64_t now = now_seconds(client);
    if (record.access_token && (!record.expires_at || *record.expires_at > now + kExpiryMargin))
        return record.access_token;

    const std::string& client_id = record.client_id.empty() ? client.endpoints.default_client_id : record.client_id;
    const std::string& client_secret =
        record.client_secret.empty() ? client.endpoints.default_client_secret : record.client_secret;
    const std::uint64_t start = now;

    if (record.refresh_token) {
        auto reply = post_token_form(client.endpoints, {{"client_id", client_id},
                                                        {"client_secret", client_secret},
                                                        {"refresh_token", *record.refresh_token},
                                                        {"grant_type", "refresh_token"}});
        if (reply && reply->status >= 200 && reply->status <= 299) {
            if (auto token = parse_token_response(reply->body)) {
                record.access_token = token->access_token;
                record.expires_at = start + token->expires_in.value_or(kDefaultLifetime);
                store_quietly(client, instance_id, record);
                return std::optional<std::string>(std::move(token->access_token));
            }
        }
    }

    if (!record.auth_code) return none;
    auto exchanged = exchange_authorization_code(client.endpoints, *record.auth_code, client_id, client_secret);
    if (!exchanged) return none;
    record.access_token = exchanged->access_token;
    if (exchanged->refresh_token) record.refresh_token = exchanged->refresh_token;
    record.expires_at = start + exchanged->expires_in.value_or(kDefaultLifetime);
    store_quietly(client, instance_id, record);
    return std::optional<std::string>(std::move(exchanged->access_token));
}

Result<std::string> require_access_token(const DriveClient& client, const std::string& instance_id) {
    auto token = get_valid_access_token(client, instance_id);
    if (!token) return fail(token.error());
    if (!*token) return fail_runtime(kNotSignedIn);
    return std::move(**token);
}

bool is_drive_authenticated(const DriveClient& client, const std::string& instance_id) {
    auto token = get_valid_access_token(client, instance_id);
    return token && token->has_value();
}

}  // namespace tarnel::drive
