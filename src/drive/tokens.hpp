#pragma once
// Access tokens from the stored credentials: the stored token while it has more than 60 s
// left, else a refresh, else the exchange of a stored authorization code. Token requests use a
// fresh HTTP client each and a time-out, so a stuck endpoint cannot hang every Drive call.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "drive/drive_client.hpp"
#include "util/error.hpp"

namespace tarnel::drive {

inline constexpr const char* OAUTH_REDIRECT_URI = "http://localhost:8085/oauth/callback";
// Also the text of a sign-in whose refresh token and code Google no longer accepts (revoked,
// password changed): the user is asked to reconnect either way.
inline constexpr const char* kNotSignedIn = "Contul Google nu este autentificat. Reconectează instanța cloud.";

struct GoogleTokenResponse {
    std::string access_token;
    std::string token_type;
    std::optional<std::uint64_t> expires_in;
    std::optional<std::string> refresh_token;
    std::optional<std::string> scope;
};

[[nodiscard]] Result<std::optional<std::string>> get_valid_access_token(const DriveClient& client,
                                                                        const std::string& instance_id);
// Asked about once a second while a token request is on the way: true ends it at once with an
// error the caller tells apart by asking its own stop again.
using TokenStop = std::function<bool()>;

[[nodiscard]] Result<std::string> require_access_token(const DriveClient& client, const std::string& instance_id,
                                                       const TokenStop& stop = {});
// A new token after Drive refused `rejected` before its stored expiry (Google invalidates tokens
// early: a password change, too many tokens). A token already stored by another request since
// is taken as it is; else the stored refresh token (then the code) is used whatever the expiry
// says. Errors as require_access_token's.
[[nodiscard]] Result<std::string> renew_access_token(const DriveClient& client, const std::string& instance_id,
                                                     const std::string& rejected, const TokenStop& stop = {});
[[nodiscard]] bool is_drive_authenticated(const DriveClient& client, const std::string& instance_id);
// True with a usable token, false for an instance that never signed in (nothing but the client
// stored, or nothing readable); the error of require_access_token for a sign-in that was held
// and no longer gives a token, so that it is said rather than taken for one never made.
[[nodiscard]] Result<bool> has_drive_access(const DriveClient& client, const std::string& instance_id);

// `code_verifier`: the PKCE verifier of the sign-in that asked for the code, when there was one.
[[nodiscard]] Result<GoogleTokenResponse> exchange_authorization_code(
    const GoogleEndpoints& endpoints, const std::string& code, const std::string& client_id,
    const std::string& client_secret, const std::optional<std::string>& code_verifier = std::nullopt);

}  // namespace tarnel::drive
