// Google's consent page as the sign-in meets it: a checked request, then a redirect to the
// loopback address with the state and a code that only the matching exchange can redeem.
#include <array>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/sha.h>

#include "fakes/fake_google.hpp"
#include "util/base64.hpp"

namespace tarnel::testing {

namespace {

constexpr const char* kConsentPath = "/o/oauth2/v2/auth";
constexpr const char* kRegisteredRedirect = "http://localhost:8085/oauth/callback";

// The raw digest bytes are encoded, not their hex form. The 32 bytes take 43 base64url characters
// without padding, the length consent_fault demands of a challenge.
std::string s256(const std::string& verifier) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
    return util::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// An absent key reads as an empty string, so it fails the comparison with any non-empty value the
// grant holds.
std::string form_value(const FakeGoogle::Seen& form, const std::string& key) {
    auto it = form.params.find(key);
    return it == form.params.end() ? "" : it->second;
}

// The first parameter that Google would refuse, or empty.
std::string consent_fault(const httplib::Request& req) {
    // Each of these must appear exactly once with exactly this value; a repeated parameter is
    // refused even when both copies are right. The key returned ends up in the 400 body.
    const std::pair<const char*, const char*> fixed[] = {
        {"scope", "https://www.googleapis.com/auth/drive"}, {"response_type", "code"},
        {"redirect_uri", kRegisteredRedirect},              {"access_type", "offline"},
        {"prompt", "consent"},                              {"code_challenge_method", "S256"},
    };
    for (const auto& [key, value] : fixed)
        if (req.get_param_value_count(key) != 1 || req.get_param_value(key) != value) return key;
    for (const char* key : {"client_id", "state", "code_challenge"})
        if (req.get_param_value_count(key) != 1 || req.get_param_value(key).empty()) return key;
    // An S256 challenge carries 256 bits at 6 bits a character, and 256 / 6 rounds up to 43.
    if (req.get_param_value("code_challenge").size() != 43) return "code_challenge";
    return {};
}

}  // namespace

void FakeGoogle::set_consent(Consent consent) {
    std::lock_guard lock(mutex_);
    consent_ = std::move(consent);
}

std::string FakeGoogle::consent_url() const { return base_url() + kConsentPath; }

// Only the fields set in the grant are checked. A grant made by the consent route carries all
// three, so its code needs the same client, the same redirect and the verifier behind the
// challenge.
bool FakeGoogle::exchange_matches_consent(const Grant& grant, const Seen& form) {
    if (grant.client_id && form_value(form, "client_id") != *grant.client_id) return false;
    if (grant.redirect_uri && form_value(form, "redirect_uri") != *grant.redirect_uri) return false;
    if (grant.code_challenge) {
        const std::string verifier = form_value(form, "code_verifier");
        // PKCE limits a verifier to 43 to 128 characters, so a matching hash alone is not enough.
        if (verifier.size() < 43 || verifier.size() > 128 || s256(verifier) != *grant.code_challenge) return false;
    }
    return true;
}

void FakeGoogle::install_consent_routes() {
    server_->Get(kConsentPath, [this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        if (auto fault = consent_fault(req); !fault.empty()) {
            res.status = 400;
            res.set_content("invalid_request: " + fault, "text/plain");
            return;
        }
        // get_param_value returns the decoded state. Without encoding it again, an "&" or "="
        // inside it would break up the redirect's query.
        const std::string state = httplib::detail::encode_query_param(req.get_param_value("state"));
        std::string location = std::string(kRegisteredRedirect) + "?state=" + state;
        {
            // One lock covers the decision, the counter and the store, so parallel requests get
            // different codes and a code is known before its redirect leaves.
            std::lock_guard lock(mutex_);
            if (consent_.deny) {
                location += "&error=access_denied";
            } else {
                // Real codes carry a "/", so the redirect escapes it.
                const std::string code = fmt::format("4/0Afake-consent-{}", ++consent_codes_);
                // A copy, so the scripted grant serves later requests too, while the next three
                // lines tie this code to the request that obtained it.
                Grant grant = consent_.grant;
                grant.client_id = req.get_param_value("client_id");
                grant.redirect_uri = req.get_param_value("redirect_uri");
                grant.code_challenge = req.get_param_value("code_challenge");
                codes_[code] = std::move(grant);
                location += "&code=" + httplib::detail::encode_query_param(code) +
                            "&scope=" + httplib::detail::encode_query_param("https://www.googleapis.com/auth/drive");
            }
        }
        res.status = 302;
        res.set_header("Location", location);
    });
}

}  // namespace tarnel::testing
