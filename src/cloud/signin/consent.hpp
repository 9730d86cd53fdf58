#pragma once
// The consent address of one sign-in, and the two secrets that bind Google's answer to it:
// a `state` the callback must bring back (so nobody else's code is taken for ours) and a PKCE
// verifier that never leaves this process until the exchange (RFC 7636, S256).
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace tarnel::cloud::signin {

inline constexpr const char* OAUTH_DRIVE_SCOPE = "https://www.googleapis.com/auth/drive";

struct ConsentSecrets {
    std::string state;            // 256 random bits, base64url
    std::string code_verifier;    // 256 random bits, base64url: 43 characters
};

[[nodiscard]] Result<ConsentSecrets> new_consent_secrets();
// base64url(SHA-256(verifier)), no padding.
[[nodiscard]] std::string pkce_challenge(std::string_view code_verifier);

// The endpoint, "?", then scope, response_type, client_id, redirect_uri, access_type, prompt,
// state, code_challenge and code_challenge_method, each value percent-encoded.
[[nodiscard]] std::string build_consent_url(std::string_view endpoint, std::string_view client_id,
                                            const ConsentSecrets& secrets);

// Equal texts, compared without a timing that depends on where they differ.
[[nodiscard]] bool same_secret(std::string_view a, std::string_view b);

}  // namespace tarnel::cloud::signin
