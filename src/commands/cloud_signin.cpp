/*
 * Connects Google Drive accounts through the browser and opens web addresses for the interface.
 * The automatic sign-in starts a loopback listener, records the pending state, sends the browser
 * to the consent page and waits on the blocking pool for the callback. It then exchanges the code
 * and tells the browser how that ended. A second command completes a sign-in from a pasted code or
 * address.
 */
#include "app/args.hpp"
#include "cloud/manager/cloud_manager.hpp"
#include "cloud/manager/instances.hpp"
#include "cloud/signin/consent.hpp"
#include "cloud/signin/loopback_listener.hpp"
#include "cloud/signin/sign_in.hpp"
#include "commands/blocking.hpp"
#include "commands/cloud.hpp"
#include "platform/browser.hpp"
#include "platform/paths.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tarnel::commands {

namespace {

constexpr std::string_view kLogTarget = "tarnel_app_lib::commands::cloud";

// Gives a runtime error's bare text, so that it can be placed inside another message; other kinds
// use their display form.
std::string runtime_text(const AppError& error) {
    if (const auto* runtime = std::get_if<RuntimeError>(&error.value())) return runtime->text;
    return error.display();
}

// The error comes from the callback, so it is shown only if it has 1 to 64 characters, all
// lowercase letters or underscores. For example, "invalid_scope" appears in brackets, while "Bad
// Request" is left out and the general sentence remains.
std::string refusal_message(const std::string& error) {
    if (error == "access_denied")
        return "Autorizarea Google Drive a fost refuzată în browser. Contul nu a fost conectat.";
    // Google's error codes are short snake_case words; anything else is not repeated.
    const bool plain = !error.empty() && error.size() <= 64 &&
                       error.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos;
    return "Google a refuzat autorizarea" + (plain ? " (" + error + ")" : std::string()) +
           ". Contul nu a fost conectat.";
}

// Ties a pending sign-in's record to a scope, so that each early return after its creation forgets
// the state. It keeps a reference to the manager, which must outlive it, and its own copy of the
// state.
class PendingSignInEnd {
public:
    PendingSignInEnd(cloud::CloudManager& manager, std::string state) : manager_(manager), state_(std::move(state)) {}
    PendingSignInEnd(const PendingSignInEnd&) = delete;
    PendingSignInEnd& operator=(const PendingSignInEnd&) = delete;
    // Runs even after an explicit now(), so forgetting the same state twice must stay harmless.
    ~PendingSignInEnd() { now(); }
    void now() const { cloud::signin::forget_pending_sign_in(manager_, state_); }

private:
    cloud::CloudManager& manager_;
    std::string state_;
};

// The steps depend on their order: the listener and the pending record exist before the browser
// starts, and the state is forgotten before the code is exchanged. Failures up to the listener's
// opening return with nothing recorded.
Result<db::CloudInstance> start_google_oauth_flow(app::App& app, cloud::CloudManager& manager,
                                                  const std::optional<std::string>& account_name,
                                                  const std::optional<std::string>& requested_client) {
    const std::string name = cloud::signin::account_name_or_default(account_name);
    auto client_id = cloud::signin::sign_in_client_id(manager, requested_client);
    if (!client_id) return fail(client_id.error());
    // One set of secrets serves the whole flow: the state links the consent address, the pending
    // record and the listener, and the verifier goes into the final exchange.
    auto secrets = cloud::signin::new_consent_secrets();
    if (!secrets) return fail(secrets.error());
    const std::string consent_url =
        cloud::signin::build_consent_url(manager.drive->endpoints.auth_url, *client_id, *secrets);

    // Opened before the browser is sent anywhere, so that a quick redirect finds the port already
    // listening.
    auto listener = cloud::signin::LoopbackListener::open();
    if (!listener) return fail(listener.error());
    cloud::signin::remember_pending_sign_in(manager, {secrets->state, secrets->code_verifier, *client_id});
    // However this sign-in ends (refused, timed out, its code spent), its state answers no
    // address pasted later.
    const PendingSignInEnd forget_state{manager, secrets->state};

    // The address carries the state and the PKCE challenge, which a local user who read them on
    // a command line could answer with a code of their own account. The browser gets them from a
    // private page instead, removed when this sign-in ends, however it ends.
    auto page = platform::ForwardingPage::write(platform::app_support_folder() / "sign-in", consent_url);
    // Neither a page that cannot be written nor a browser that does not open ends the sign-in. The
    // problem is logged and the listener still waits.
    if (!page)
        log::warn(kLogTarget, "Nu s-a putut deschide browserul pentru OAuth: {}", runtime_text(page.error()));
    else if (auto opened = platform::open_in_browser(page->path().string()); !opened)
        log::warn(kLogTarget, "Nu s-a putut deschide browserul pentru OAuth: {}", runtime_text(opened.error()));

    // The wait takes its time from the Drive client's services, so a replaced clock or sleeper
    // governs it too.
    auto clock = manager.drive->services.clock;
    auto sleeper = manager.drive->services.sleeper;
    // The task owns the listener, which is moved into it, and holds copies of the state, clock and
    // sleeper. An exception from the wait comes back as a runtime error with this prefix.
    auto outcome = run_blocking(app, "Task-ul de ascultare OAuth a eșuat: ",
                                [listener = std::move(*listener), state = secrets->state, clock, sleeper]() mutable
                                -> Result<cloud::signin::CallbackOutcome> {
                                    return cloud::signin::await_oauth_callback_blocking(std::move(listener), state,
                                                                                        *clock, *sleeper);
                                });
    if (!outcome) return fail(outcome.error());
    using Kind = cloud::signin::CallbackOutcome::Kind;
    // For a refusal the outcome's value holds the error code; for a callback that succeeded the
    // same field holds the authorization code.
    if (outcome->kind == Kind::Refused) return fail_runtime(refusal_message(outcome->value));
    if (outcome->kind == Kind::NoAnswer)
        return fail_runtime(
            "Timpul de așteptare pentru autorizarea în browser a expirat sau conexiunea a fost anulată.");
    // The code is spent by this exchange, whatever its result.
    forget_state.now();
    // The client id and verifier must be the ones the consent address was built from, because
    // Google checks the code against both.
    auto signed_in = cloud::signin::finish_sign_in(manager, {.code = outcome->value,
                                                             .account_name = name,
                                                             .client_id = *client_id,
                                                             .code_verifier = secrets->code_verifier});
    // The browser is answered after the exchange, so its page reflects the real result, and before
    // the error return, so that a failed exchange is also told there.
    cloud::signin::answer_browser(*outcome, signed_in.has_value(),
                                  signed_in ? signed_in->account_email : std::nullopt);
    if (!signed_in) return fail(signed_in.error());
    return std::move(signed_in->instance);
}

}  // namespace

app::CommandOutcome cmd_start_google_oauth_flow(app::App& app, const app::CommandContext& call) {
    TARNEL_ARG(manager, app::required_state(call, app.state.cloud_manager, "cloud_manager"));
    TARNEL_ARG(account_name, app::optional_arg<std::string>(call, "accountName"));
    TARNEL_ARG(client_id, app::optional_arg<std::string>(call, "clientId"));
    // The account name and client id are optional; defaults are settled inside the flow.
    auto instance = start_google_oauth_flow(app, *manager, account_name, client_id);
    if (!instance) return std::unexpected(error_to_ipc(instance.error()));
    return cloud::serialize_cloud_instance(*instance);
}

app::CommandOutcome cmd_complete_google_oauth_flow(app::App& app, const app::CommandContext& call) {
    TARNEL_ARG(manager, app::required_state(call, app.state.cloud_manager, "cloud_manager"));
    TARNEL_ARG(code_or_url, app::required_arg<std::string>(call, "codeOrUrl"));
    TARNEL_ARG(account_name, app::optional_arg<std::string>(call, "accountName"));
    // Uses the pasted text in place of a callback, so this path opens no listener and no browser.
    auto instance = cloud::signin::complete_google_oauth_flow(*manager, code_or_url, account_name);
    if (!instance) return std::unexpected(error_to_ipc(instance.error()));
    return cloud::serialize_cloud_instance(*instance);
}

app::CommandOutcome cmd_open_external_url(app::App&, const app::CommandContext& call) {
    TARNEL_ARG(url, app::required_arg<std::string>(call, "url"));
    // Trimming comes first, so an address pasted with spaces around it still passes the scheme
    // test, and the trimmed form is what gets opened.
    const std::string address = util::trim_white_space(url);
    // The comparison is case-sensitive, so a scheme in capitals is refused, as are file paths and
    // other schemes.
    if (!address.starts_with("https://") && !address.starts_with("http://"))
        return std::unexpected(error_to_ipc(AppError::runtime("Doar URL-uri HTTP/HTTPS sunt permise")));
    if (auto opened = platform::open_in_browser(address); !opened)
        return std::unexpected(
            error_to_ipc(AppError::runtime("Nu s-a putut deschide browserul: " + runtime_text(opened.error()))));
    return Json(true);
}

}  // namespace tarnel::commands
