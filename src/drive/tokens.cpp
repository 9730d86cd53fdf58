#include "drive/tokens.hpp"

#include <chrono>

#include <fmt/format.h>

#include "drive/credentials.hpp"
#include "drive/request_policy.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"

namespace tarnel::drive {

namespace {

constexpr std::uint64_t kExpiryMargin = 60;
constexpr std::uint64_t kDefaultLifetime = 3600;
constexpr std::size_t kBodyCut = 300;
// Far above any token reply; a server sending more is not Google's token endpoint.
constexpr std::size_t kMaxTokenReply = 64 * 1024;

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
                                                                   const util::QueryPairs& form,
                                                                   const TokenStop& stop) {
    auto http = util::HttpClient::create({.connect_timeout = std::chrono::seconds(15)});
    return http->send(util::HttpRequest{
        .method = "POST",
        .url = endpoints.token_url,
        .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
        .body = util::form_encode(form),
        .timeout = endpoints.token_timeout,
        .max_body = kMaxTokenReply,
        .abort_when = stop,
    });
}

// The refreshed or exchanged record goes back to the store; a failure only means the next
// call refreshes again.
void store_quietly(const DriveClient& client, const std::string& instance_id, const StoredGoogleCredentials& record) {
    auto text = serialize_stored_credentials(record);
    if (!text) return;
    (void)write_stored_credentials(CredentialStore{client.database, client.services.keys}, instance_id, *text);
}

// One token request: the tokens, or the error text of the exchange, and whether Google itself
// refused the grant (an answer below 500), which a later attempt cannot change, or whether the
// caller's stop ended it.
struct TokenAttempt {
    Result<GoogleTokenResponse> tokens;
    bool refused = false;
    bool stopped = false;
};

// Who asks: a sign-in exchanging its code, or a Drive call looking for a token.
enum class Asker { SignIn, Lookup };

TokenAttempt request_tokens(const GoogleEndpoints& endpoints, Asker asker, const util::QueryPairs& form,
                            const TokenStop& stop = {}) {
    auto reply = post_token_form(endpoints, form, stop);
    if (!reply)
        return {fail_runtime("Eroare conexiune la token endpoint Google: " + reply.error().text), false,
                reply.error().kind == util::HttpError::Kind::Aborted};
    // A server error is no refusal: the grant may well be good, Google could not answer now. A
    // sign-in still says it in the exchange's own words, whose body tells the status.
    const bool server_error = reply->status >= 500;
    if (server_error && asker == Asker::Lookup)
        return {fail_runtime(fmt::format("Serviciul de autentificare Google nu răspunde acum: HTTP {} — {}",
                                         status_text(reply->status),
                                         util::first_chars(util::to_utf8_lossy(reply->body), kBodyCut)))};
    if (reply->status < 200 || reply->status > 299)
        return {fail_runtime("Google OAuth a respins schimbul de token: " + util::to_utf8_lossy(reply->body)),
                !server_error};
    auto parsed = parse_token_response(reply->body);
    if (!parsed) return {fail_runtime("Eroare parsare răspuns token: " + parsed.error())};
    return {std::move(*parsed)};
}

util::QueryPairs code_form(const std::string& code, const std::string& client_id, const std::string& client_secret,
                           const std::optional<std::string>& code_verifier) {
    util::QueryPairs form = {{"client_id", client_id},
                             {"client_secret", client_secret},
                             {"code", code},
                             {"redirect_uri", OAUTH_REDIRECT_URI},
                             {"grant_type", "authorization_code"}};
    if (code_verifier) form.emplace_back("code_verifier", *code_verifier);
    return form;
}

// What the stored credentials give now. `held` tells a record that once signed in (it keeps a
// token or a code) from one that never did; `unreachable` is the first failure that was not
// Google's refusal, so a sign-in is only called lost when Google itself said so.
struct TokenLookup {
    std::optional<std::string> token;
    bool held = false;
    std::optional<AppError> unreachable;
};

// `rejected`: a token Drive refused, which is not used again even while its expiry says fresh.
Result<TokenLookup> lookup_access_token(const DriveClient& client, const std::string& instance_id,
                                        const TokenStop& stop = {},
                                        const std::optional<std::string>& rejected = std::nullopt) {
    auto entry = read_stored_credentials(CredentialStore{client.database, client.services.keys}, instance_id);
    if (!entry) return fail(entry.error());
    TokenLookup out;
    if (!*entry || !util::is_valid_utf8(**entry) || util::trim_white_space(**entry).empty()) return out;
    auto parsed = parse_stored_credentials(**entry);
    if (!parsed) return out;
    StoredGoogleCredentials record = std::move(*parsed);
    out.held = record.access_token || record.refresh_token || record.auth_code;

    const std::uint64_t now = now_seconds(client);
    if (record.access_token && record.access_token != rejected &&
        (!record.expires_at || *record.expires_at > now + kExpiryMargin)) {
        out.token = record.access_token;
        return out;
    }

    const std::string& client_id = record.client_id.empty() ? client.endpoints.default_client_id : record.client_id;
    const std::string& client_secret =
        record.client_secret.empty() ? client.endpoints.default_client_secret : record.client_secret;
    const std::uint64_t start = now;
    const auto note = [&out](TokenAttempt& attempt) {
        if (!attempt.refused && !out.unreachable) out.unreachable = std::move(attempt.tokens.error());
    };

    if (record.refresh_token) {
        auto refreshed = request_tokens(client.endpoints, Asker::Lookup,
                                        {{"client_id", client_id},
                                         {"client_secret", client_secret},
                                         {"refresh_token", *record.refresh_token},
                                         {"grant_type", "refresh_token"}},
                                        stop);
        if (refreshed.tokens) {
            record.access_token = refreshed.tokens->access_token;
            record.expires_at = start + refreshed.tokens->expires_in.value_or(kDefaultLifetime);
            store_quietly(client, instance_id, record);
            out.token = std::move(refreshed.tokens->access_token);
            return out;
        }
        note(refreshed);
        // A stopped refresh says nothing of the sign-in, and the code is not tried behind it.
        if (refreshed.stopped) return out;
    }

    if (!record.auth_code) return out;
    auto exchanged = request_tokens(client.endpoints, Asker::Lookup,
                                    code_form(*record.auth_code, client_id, client_secret, {}), stop);
    if (!exchanged.tokens) {
        note(exchanged);
        return out;
    }
    record.access_token = exchanged.tokens->access_token;
    if (exchanged.tokens->refresh_token) record.refresh_token = exchanged.tokens->refresh_token;
    record.expires_at = start + exchanged.tokens->expires_in.value_or(kDefaultLifetime);
    store_quietly(client, instance_id, record);
    out.token = std::move(exchanged.tokens->access_token);
    return out;
}

// Why a lookup gave no token: never signed in, the sign-in is gone, or Google could not be asked.
AppError no_token_error(TokenLookup& lookup) {
    if (!lookup.held) return AppError::runtime(kNotSignedIn);
    if (lookup.unreachable) return std::move(*lookup.unreachable);
    return AppError::runtime(kNotSignedIn);
}

}  // namespace

Result<GoogleTokenResponse> exchange_authorization_code(const GoogleEndpoints& endpoints, const std::string& code,
                                                        const std::string& client_id, const std::string& client_secret,
                                                        const std::optional<std::string>& code_verifier) {
    return request_tokens(endpoints, Asker::SignIn, code_form(code, client_id, client_secret, code_verifier)).tokens;
}

Result<std::optional<std::string>> get_valid_access_token(const DriveClient& client, const std::string& instance_id) {
    auto lookup = lookup_access_token(client, instance_id);
    if (!lookup) return fail(lookup.error());
    return std::move(lookup->token);
}

Result<std::string> require_access_token(const DriveClient& client, const std::string& instance_id,
                                         const TokenStop& stop) {
    auto lookup = lookup_access_token(client, instance_id, stop);
    if (!lookup) return fail(lookup.error());
    if (!lookup->token) return std::unexpected(no_token_error(*lookup));
    return std::move(*lookup->token);
}

Result<std::string> renew_access_token(const DriveClient& client, const std::string& instance_id,
                                       const std::string& rejected, const TokenStop& stop) {
    auto lookup = lookup_access_token(client, instance_id, stop, rejected);
    if (!lookup) return fail(lookup.error());
    if (!lookup->token) return std::unexpected(no_token_error(*lookup));
    return std::move(*lookup->token);
}

bool is_drive_authenticated(const DriveClient& client, const std::string& instance_id) {
    auto token = get_valid_access_token(client, instance_id);
    return token && token->has_value();
}

Result<bool> has_drive_access(const DriveClient& client, const std::string& instance_id) {
    auto lookup = lookup_access_token(client, instance_id);
    // The store that cannot be read says nothing of a sign-in; such an instance is treated as
    // one that never signed in, as the rest of the program does.
    if (!lookup) return false;
    if (lookup->token) return true;
    if (!lookup->held) return false;
    return std::unexpected(no_token_error(*lookup));
}

}  // namespace tarnel::drive
