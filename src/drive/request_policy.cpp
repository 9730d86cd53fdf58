/*
 * Sends Drive requests under one policy for tokens, retries, outages and error texts.
 * send_drive_request gets an access token, lets the caller build the request, sends it and judges
 * the outcome: a 2xx is returned, a first 401 renews the token, failures likely to pass are resent
 * after a growing pause, and the rest become errors. A request made for a job can also wait for
 * the network to return, after which its retries start anew. The counters live within one call,
 * and time comes from the client's clock and sleeper, so test doubles can control it.
 */
#include "drive/request_policy.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "drive/tokens.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tarnel::drive {

namespace {

constexpr auto kOutageLimit = std::chrono::seconds(7200);
constexpr auto kProbePause = std::chrono::seconds(4);
constexpr auto kProbeTimeout = std::chrono::seconds(8);
constexpr std::size_t kBodyCut = 300;

// Doubles with each attempt up to the sixth, then stays level: attempt 1 gives 1000 ms, 2 gives
// 2000, 6 and above 32000. The limit also keeps the shift in range.
std::chrono::milliseconds backoff_delay(const DriveClient& client, std::uint32_t attempt) {
    const auto base = std::chrono::milliseconds(500) * (1u << std::min<std::uint32_t>(attempt, 6));
    // The wall clock's milliseconds add 0 to 249 ms, which spreads clients that failed together. A
    // clock ending in 567 adds 67, so attempt 1 waits 1067 ms.
    const std::uint64_t wall_ms = platform::unix_millis(client.services.clock->wall_now());
    return base + std::chrono::milliseconds((wall_ms % 1000) % 250);
}

// A stop never waits the back-off out; false when it was stopped.
bool back_off(const DriveClient& client, std::uint32_t attempt, const std::function<bool()>& stop) {
    return client.services.sleeper->sleep_unless(backoff_delay(client, attempt), stop);
}

}  // namespace

AppError answer_too_large(std::string_view label, std::size_t limit) {
    return AppError::runtime(
        fmt::format("{}: răspunsul serverului depășește limita de {} octeți și nu a fost citit", label, limit));
}

std::string status_text(std::uint16_t status) { return fmt::format("{} {}", status, util::status_reason(status)); }

// Sleeps the whole delay with no way to end it early; retry_backoff_unless takes a stop.
void retry_backoff(const DriveClient& client, std::uint32_t attempt) {
    client.services.sleeper->sleep_for(backoff_delay(client, attempt));
}

bool retry_backoff_unless(const DriveClient& client, std::uint32_t attempt, const std::function<bool()>& stop) {
    return back_off(client, attempt, stop);
}

// Pauses, then probes, until the server answers. False means cancelled or out of time. The state
// goes back to 0 only on success; after false it is still 2.
bool wait_for_connectivity(const DriveClient& client, const JobHooks& job) {
    if (job.set_state) job.set_state(2);
    const auto start = client.services.clock->now();
    while (true) {
        if (job.is_cancelled && job.is_cancelled()) return false;
        // Looked at only between probes, so a wait can pass the two hours by one pause and one
        // probe, about 12 s.
        if (client.services.clock->now() - start > kOutageLimit) return false;
        // A cancel is seen within a step of the pause and ends a probe that hangs.
        if (!client.services.sleeper->sleep_unless(kProbePause, job.is_cancelled)) return false;
        auto probe = client.http->send(util::HttpRequest{
            .method = "HEAD",
            .url = client.endpoints.api_base + "/",
            .timeout = kProbeTimeout,
            .abort_when = job.is_cancelled,
        });
        // Asked again because a cancel aborts the probe, which would otherwise look like one more
        // failed one, and because a probe that got through must not revive a cancelled job.
        if (job.is_cancelled && job.is_cancelled()) return false;
        // Any HTTP status will do, an error too: it shows that the server can be reached, which is
        // all that is asked here.
        if (probe) {
            if (job.set_state) job.set_state(0);
            return true;
        }
    }
}

bool is_retryable_drive_status(std::uint16_t status, std::string_view body) {
    if (status == 429 || (status >= 500 && status <= 599)) return true;
    // A 403 is resent only for a rate limit; a refused permission would come back the same. Both
    // texts are needed, since the search minds case and "userRateLimitExceeded" does not contain
    // "rateLimitExceeded".
    return status == 403 && (body.find("rateLimitExceeded") != std::string_view::npos ||
                             body.find("userRateLimitExceeded") != std::string_view::npos);
}

AppError drive_api_error(const DriveClient& client, std::string_view label, std::uint16_t status,
                         std::string_view body) {
    // Tested before the status and before the log line, so this case gives the user the console
    // address and logs nothing.
    if (body.find("SERVICE_DISABLED") != std::string_view::npos ||
        body.find("has not been used in project") != std::string_view::npos)
        return AppError::runtime(
            "Google Drive API nu este încă activat în proiectul Google Cloud. Te rugăm să vizitezi " +
            client.endpoints.console_url +
            " și să apeși pe butonul 'ENABLE' (Activează), apoi revino și apasă Reîmprospătează.");
    // The body can hold any bytes, so it is made valid UTF-8 before it is cut for the log and the
    // message.
    const std::string cut = util::first_chars(util::to_utf8_lossy(body), kBodyCut);
    log::error(kLogTarget, "{}: HTTP {}: {}", label, status_text(status), cut);
    // Comes after the log line, so the log keeps Drive's own answer while the user sees the fixed
    // text.
    if (status == 403 && body.find("storageQuotaExceeded") != std::string_view::npos)
        return AppError::runtime(kStorageFull);
    return AppError::runtime(fmt::format("{}: HTTP {} — {}", label, status_text(status), cut));
}

// Callers put the id between single quotes in a query. The letters, digits, "-" and "_" allowed
// here include no quote or backslash, so an id that passes cannot end the quoted text early. The
// alias "root" passes too; an empty id or one of 129 characters does not.
Result<> validate_drive_id(std::string_view id) {
    const bool valid = !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    if (!valid) return fail_runtime("Identificator Google Drive invalid: '" + std::string(id) + "'");
    return {};
}

// Each turn of the loop is one send. `attempt` counts the resends since the start or the last
// outage, for lost connections and bad statuses together; `outage_waits` and `refreshed_once` hold
// for the whole call, which keeps the loop finite.
Result<util::HttpResponse> send_drive_request(const DriveClient& client, const std::string& instance_id,
                                              std::string_view label, const JobHooks* job,
                                              const RequestBuilder& build, const ResendCheck& before_resend,
                                              const std::function<bool()>& stop) {
    // The caller's own stop comes first, then the job's cancel; with neither, this is the empty
    // function and nothing stops the token fetch.
    const std::function<bool()>& token_stop = stop || !job ? stop : job->is_cancelled;
    const auto stopped = [&] { return fail_runtime(fmt::format("{}: {}", label, "oprit")); };
    std::uint32_t attempt = 0;
    std::uint32_t outage_waits = 0;
    bool resend = false;
    bool refreshed_once = false;
    std::optional<std::string> renewed;   // the token a 401 made us fetch, once per call
    while (true) {
        // A reply from the check means an earlier attempt did its work after all; it is returned
        // as this request's answer and nothing more is sent.
        if (resend && before_resend)
            if (auto settled = before_resend()) return std::move(*settled);
        resend = true;
        // A renewed token serves the very next send only. Later turns ask for a token again, since
        // back-offs and outages can outlast the one used before.
        auto token = renewed ? Result<std::string>(*renewed) : require_access_token(client, instance_id, token_stop);
        // A refresh the caller stopped is its stop, not a lost sign-in or an unreachable Google.
        if (!token && token_stop && token_stop()) return stopped();
        if (!token) return fail(token.error());
        // Built anew for each send, with the token header added afterwards, so a builder must not
        // add its own Authorization header.
        util::HttpRequest request = build(*token);
        request.headers.emplace_back("Authorization", "Bearer " + *token);
        if (!request.max_body) request.max_body = kMaxDriveAnswer;
        auto reply = client.http->send(request);
        renewed.reset();

        // Not resent, as the same request would bring the same oversized answer.
        if (!reply && reply.error().kind == util::HttpError::Kind::TooLarge)
            return fail(answer_too_large(label, *request.max_body));
        if (!reply) {
            // A body already handed to the caller's sink cannot be resumed by sending again, and
            // its failure is the caller's to name; so is a stop the caller asked for.
            if (reply.error().kind == util::HttpError::Kind::Body || reply.error().kind == util::HttpError::Kind::Aborted)
                return fail_runtime(reply.error().text);
            // A request that could not even be built would fail the same way again, so it is
            // neither resent nor made to wait for the network.
            const bool building = reply.error().kind == util::HttpError::Kind::Build;
            if (!building && attempt < kMaxRetries) {
                // This pause watches the stop inside the request, not `stop` itself, so a builder
                // has to set abort_when for its back-off to be cut short.
                if (!back_off(client, ++attempt, request.abort_when)) return stopped();
                continue;
            }
            // Reached once the retries are used up. The wait stands last in the condition, so it
            // runs only for a job that has waits left; if it is cancelled or times out, the
            // connection error is reported.
            if (!building && job && outage_waits < kMaxOutageWaits && wait_for_connectivity(client, *job)) {
                ++outage_waits;
                attempt = 0;
                continue;
            }
            return fail_runtime(fmt::format("{}: {}", label, reply.error().text));
        }
        if (reply->status >= 200 && reply->status <= 299) return std::move(*reply);
        // A second 401 falls through to the error at the end, because 401 is not a retryable
        // status; the token is renewed at most once in a call.
        if (reply->status == 401 && !refreshed_once) {
            // Google ends tokens before their stored expiry; the refresh token decides whether
            // the sign-in still holds.
            refreshed_once = true;
            auto fresh = renew_access_token(client, instance_id, *token, token_stop);
            if (!fresh && token_stop && token_stop()) return stopped();
            if (!fresh) return fail(fresh.error());
            renewed = std::move(*fresh);
            // A 401 refuses the request before it is carried out, so there is nothing for
            // before_resend to look for on the next turn.
            resend = false;
            continue;
        }
        // The server has answered, so no outage wait follows here: once the retries are spent, the
        // status becomes the error.
        if (attempt < kMaxRetries && is_retryable_drive_status(reply->status, reply->body)) {
            if (!back_off(client, ++attempt, request.abort_when)) return stopped();
            continue;
        }
        return fail(drive_api_error(client, label, reply->status, reply->body));
    }
}

}  // namespace tarnel::drive
