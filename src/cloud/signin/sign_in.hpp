#pragma once
// Finishing a Google sign-in: the code exchanged for tokens, then a new Google Drive instance
// whose credentials are in the key store. Nothing is written before the exchange succeeded, and
// an instance whose credentials could not be kept is not left behind.
#include <optional>
#include <string>
#include <string_view>

#include "db/records.hpp"
#include "util/error.hpp"

namespace tarnel::cloud {
class CloudManager;
struct PendingSignIn;
}

namespace tarnel::cloud::signin {

inline constexpr const char* kDefaultAccountName = "Google Drive (Cont Conectat)";

// The name when it has more than white space (kept as given), else the default.
[[nodiscard]] std::string account_name_or_default(const std::optional<std::string>& name);
// The trimmed identifier when it has text, else the configured default client; fails when
// neither is there, before anything is opened.
[[nodiscard]] Result<std::string> sign_in_client_id(const CloudManager& manager,
                                                    const std::optional<std::string>& requested);

struct SignInGrant {
    std::string code;
    std::string account_name;
    std::string client_id;
    std::optional<std::string> code_verifier;
};

struct SignedIn {
    db::CloudInstance instance;
    std::optional<std::string> account_email;   // none when Drive did not tell it
};

// The account's e-mail is asked of Drive right after the exchange and logged with the new
// instance, so that a sign-in that reached someone else's account can be seen.
[[nodiscard]] Result<SignedIn> finish_sign_in(CloudManager& manager, const SignInGrant& grant);

void remember_pending_sign_in(CloudManager& manager, PendingSignIn pending);
// Only when the slot still holds the sign-in of that state.
void forget_pending_sign_in(CloudManager& manager, std::string_view state);

// A bare code, or a callback address that is checked against the sign-in started in this run.
[[nodiscard]] Result<db::CloudInstance> complete_google_oauth_flow(CloudManager& manager, std::string_view code_or_url,
                                                                   const std::optional<std::string>& account_name);

}  // namespace tarnel::cloud::signin
