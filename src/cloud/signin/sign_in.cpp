/*
 * Turns an authorization code into a saved Google Drive instance. finish_sign_in does the work in
 * a fixed order: exchange the code, ask for the e-mail, serialize the credentials, save the
 * instance. complete_google_oauth_flow leads there from pasted text, after comparing a callback
 * address with the sign-in that is pending. That pending sign-in is a single slot in the manager,
 * read and written under its mutex, so a newer sign-in replaces an older one.
 */
#include "cloud/signin/sign_in.hpp"

#include <chrono>
#include <limits>

#include "cloud/manager/cloud_manager.hpp"
#include "cloud/manager/instances.hpp"
#include "cloud/signin/auth_code.hpp"
#include "cloud/signin/consent.hpp"
#include "drive/account.hpp"
#include "drive/credentials.hpp"
#include "drive/tokens.hpp"
#include "util/log.hpp"
#include "util/percent.hpp"
#include "util/text.hpp"

namespace tarnel::cloud::signin {

namespace {

// Seconds, used when the token reply gives no lifetime.
constexpr std::uint64_t kDefaultLifetime = 3600;
constexpr std::string_view kLogTarget = "tarnel_app_lib::commands::cloud";

// Wall time rather than steady time, since the expiry is stored and must still mean something
// after a restart. A clock set before 1970 gives 0; cast directly, its negative count would become
// a huge unsigned number.
std::uint64_t now_seconds(const CloudManager& manager) {
    const auto since = manager.drive->services.clock->wall_now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // The test subtracts because a + b would already have wrapped. With a at the maximum less 10
    // and b = 20, 20 > 10 holds and the maximum is returned.
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The query of a pasted callback address, or the text itself when it is only a query.
std::string_view query_of(std::string_view text) {
    // For "/cb?state=a&code=b#top" this yields "state=a&code=b": the cut at "#" or white space
    // drops a fragment and whatever was pasted after the address. The result is a view into the
    // argument, which must outlive it.
    if (const auto question = text.find('?'); question != std::string_view::npos) text.remove_prefix(question + 1);
    return text.substr(0, text.find_first_of("# \t\r\n"));
}

}  // namespace

std::string account_name_or_default(const std::optional<std::string>& name) {
    if (name && !util::trim_white_space(util::to_utf8_lossy(*name)).empty()) return *name;
    return kDefaultAccountName;
}

Result<std::string> sign_in_client_id(const CloudManager& manager, const std::optional<std::string>& requested) {
    if (requested) {
        std::string trimmed = util::trim_white_space(util::to_utf8_lossy(*requested));
        if (!trimmed.empty()) return trimmed;
    }
    const std::string& fallback = manager.drive->endpoints.default_client_id;
    if (fallback.empty())
        return fail_runtime(
            "Conectarea Google nu este configurată: lipsește identificatorul clientului OAuth "
            "(DEFAULT_GOOGLE_CLIENT_ID).");
    return fallback;
}

Result<SignedIn> finish_sign_in(CloudManager& manager, const SignInGrant& grant) {
    const auto& endpoints = manager.drive->endpoints;
    auto tokens = drive::exchange_authorization_code(endpoints, grant.code, grant.client_id,
                                                      endpoints.default_client_secret, grant.code_verifier);
    // An authorization code works only once, so a failure after this point cannot be cured by
    // trying the same code again; the user has to sign in anew.
    if (!tokens) return fail(tokens.error());
    std::optional<std::string> email;
    // A missing e-mail does not stop the sign-in: the tokens are already there, and here the
    // address serves only the log and the returned result.
    if (auto read = drive::read_account_email(*manager.drive, tokens->access_token)) email = std::move(*read);
    else log::warn(kLogTarget, "Adresa contului Google nu a putut fi citită: {}", read.error().display());

    // The expiry is stored as a point in time, not a duration: at second 1000 with no lifetime
    // given, it becomes 1000 + 3600 = 4600.
    const drive::StoredGoogleCredentials record{
        .client_id = grant.client_id,
        .client_secret = endpoints.default_client_secret,
        .auth_code = grant.code,
        .access_token = tokens->access_token,
        .refresh_token = tokens->refresh_token,
        .expires_at = saturating_add(now_seconds(manager), tokens->expires_in.value_or(kDefaultLifetime)),
    };
    auto text = drive::serialize_stored_credentials(record);
    if (!text) {
        const auto* cause = std::get_if<RuntimeError>(&text.error().value());
        return fail_runtime("Eroare serializare credențiale: " + (cause ? cause->text : text.error().display()));
    }

    // A key store that refuses the record fails the save, and the row goes with it.
    auto saved = persist_cloud_instance(manager, CloudInstanceConfig{
                                                     .name = grant.account_name,
                                                     .provider_type = "gdrive",
                                                     .credentials_json = std::move(*text),
                                                 });
    if (!saved) return fail(saved.error());
    log::info(kLogTarget, "Cont Google Drive conectat: {} (instanța {})", email ? *email : "adresă necunoscută",
              saved->id);
    // Both values are moved out here, so the log line that reads them has to come first.
    return SignedIn{std::move(*saved), std::move(email)};
}

void remember_pending_sign_in(CloudManager& manager, PendingSignIn pending) {
    std::lock_guard lock(manager.sign_in.mutex);
    manager.sign_in.latest = std::move(pending);
}

void forget_pending_sign_in(CloudManager& manager, std::string_view state) {
    std::lock_guard lock(manager.sign_in.mutex);
    // The comparison protects a newer sign-in: if A finishes after B was started, the slot holds B
    // and stays as it is.
    if (manager.sign_in.latest && manager.sign_in.latest->state == state) manager.sign_in.latest.reset();
}

Result<db::CloudInstance> complete_google_oauth_flow(CloudManager& manager, std::string_view code_or_url,
                                                     const std::optional<std::string>& account_name) {
    auto code = extract_auth_code(code_or_url);
    if (!code) return fail_runtime("Nu s-a putut extrage codul de autorizare din textul furnizat");
    auto client_id = sign_in_client_id(manager, std::nullopt);
    if (!client_id) return fail(client_id.error());

    SignInGrant grant{.code = std::move(*code), .account_name = account_name_or_default(account_name),
                      .client_id = std::move(*client_id)};
    const std::string text = util::trim_white_space(util::to_utf8_lossy(code_or_url));
    // A bare code skips the decoding and the lookup of the pending sign-in below, and is exchanged
    // with the default client and no verifier.
    const bool from_callback = text.find("code=") != std::string::npos;
    std::optional<PendingSignIn> pending;
    if (from_callback) {
        // Google escapes the code in its redirect ("4%2F0A..."); it is exchanged as issued.
        if (auto decoded = util::form_decode(grant.code)) grant.code = std::move(*decoded);
        std::lock_guard lock(manager.sign_in.mutex);
        // Copied, so that the lock is not held during the network calls that follow and a sign-in
        // started meanwhile cannot change the values in use.
        pending = manager.sign_in.latest;
    }
    // An address that carries a state answers a sign-in started here; with none in progress it
    // answers one that ended or that someone else started, and is refused as a mismatch is.
    const auto params = from_callback ? parse_callback_query(query_of(text)) : std::nullopt;
    // A query that cannot be read (a parameter twice) may hide any state: it counts as one.
    const bool carries_state = from_callback && (!params || params->state);
    if (pending || carries_state) {
        if (!pending || !carries_state || !same_secret(*params->state, pending->state))
            return fail_runtime(
                "Adresa lipită nu provine din conectarea pornită în Quorvel (parametrul state nu se potrivește). "
                "Pornește din nou conectarea contului Google.");
        // The code was issued to the client that asked for consent and is bound to that request's
        // verifier, so both replace the defaults set above.
        grant.client_id = pending->client_id;
        grant.code_verifier = pending->code_verifier;
    }
    auto saved = finish_sign_in(manager, grant);
    if (!saved) return fail(saved.error());
    // Only a saved instance clears the slot. After a failed exchange or save the pending sign-in
    // remains.
    if (pending) forget_pending_sign_in(manager, pending->state);
    return std::move(saved->instance);
}

}  // namespace tarnel::cloud::signin
