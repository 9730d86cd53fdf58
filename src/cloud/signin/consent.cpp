/*
 * Makes the secrets of one sign-in and the address that opens it. The state travels in the address
 * as it is, the verifier only as its hash, so the caller must keep the same ConsentSecrets until
 * the callback's state is compared and the code exchanged.
 */
#include "cloud/signin/consent.hpp"

#include <array>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "drive/tokens.hpp"
#include "util/base64.hpp"
#include "util/percent.hpp"

namespace tarnel::cloud::signin {

namespace {

Result<std::string> random_token() {
    std::array<unsigned char, 32> bytes{};
    // RAND_bytes reports success with 1; after anything else the buffer may still be all zeros,
    // and encoding it would give a predictable secret.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        return fail_runtime("Nu s-au putut genera valori aleatoare pentru autentificarea Google");
    return util::base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

Result<ConsentSecrets> new_consent_secrets() {
    auto state = random_token();
    if (!state) return fail(state.error());
    auto verifier = random_token();
    if (!verifier) return fail(verifier.error());
    return ConsentSecrets{std::move(*state), std::move(*verifier)};
}

std::string pkce_challenge(std::string_view code_verifier) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(code_verifier.data()), code_verifier.size(), digest.data());
    return util::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string build_consent_url(std::string_view endpoint, std::string_view client_id, const ConsentSecrets& secrets) {
    const std::pair<std::string_view, std::string> parameters[] = {
        {"scope", OAUTH_DRIVE_SCOPE},
        {"response_type", "code"},
        {"client_id", std::string(client_id)},
        {"redirect_uri", drive::OAUTH_REDIRECT_URI},
        {"access_type", "offline"},
        {"prompt", "consent"},
        {"state", secrets.state},
        {"code_challenge", pkce_challenge(secrets.code_verifier)},
        {"code_challenge_method", "S256"},
    };
    std::string url(endpoint);
    // The first pair follows "?" and the later ones "&", so the endpoint must not carry a query of
    // its own.
    char separator = '?';
    for (const auto& [key, value] : parameters) {
        url += separator;
        url += key;
        url += '=';
        url += util::percent_encode(value);
        separator = '&';
    }
    return url;
}

bool same_secret(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal lengths have to
    // leave here; two empty texts count as equal.
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tarnel::cloud::signin
