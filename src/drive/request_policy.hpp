#pragma once
// The one way every authenticated Drive request is sent: a fresh token per attempt, up to six
// retries with exponential back-off for transport failures and overload statuses, a wait for
// the network to return when a job is waiting on the call, and one form of error text.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "drive/drive_client.hpp"
#include "util/error.hpp"

namespace tarnel::drive {

// What the policy touches of the job a request serves: its batch's cancel flag and its state
// callback (0 running again, 2 waiting for the connection).
struct JobHooks {
    std::function<bool()> is_cancelled;
    std::function<void(std::uint8_t state)> set_state;
};

// Called once per attempt with the access token; returns the request without Authorization.
using RequestBuilder = std::function<util::HttpRequest(const std::string& access_token)>;

// Asked before a request is sent again after a failure that may have taken effect on Drive (a
// reply lost on the way, a 5xx after the work was done). A reply it gives ends the call as if
// Drive had sent it, so a creation that went through is not made a second time.
using ResendCheck = std::function<std::optional<util::HttpResponse>()>;

inline constexpr std::uint32_t kMaxRetries = 6;
// What a 403 storageQuotaExceeded says, whatever the request: no upload of the account can
// succeed until space is freed.
inline constexpr const char* kStorageFull =
    "Spațiul de stocare al contului Google este plin: eliberează spațiu în Google Drive sau mărește "
    "abonamentul, apoi reîncearcă.";
// The most of one Drive API answer held in memory (a listing page of 1000 entries is far less).
inline constexpr std::size_t kMaxDriveAnswer = 16 * 1024 * 1024;
inline constexpr std::uint32_t kMaxOutageWaits = 30;

// A failure while the request's body sink takes a 2xx body ends the call at once with the
// failure's bare text. A 401 is answered once per call with a renewed token (renew_access_token).
// An answer kept in memory is capped (the request's max_body, else kMaxDriveAnswer). `stop` (else the job's cancel flag) also ends a token refresh on the way,
// with "<label>: oprit"; a call without a job passes here what its requests' `abort_when` asks.
[[nodiscard]] Result<util::HttpResponse> send_drive_request(const DriveClient& client, const std::string& instance_id,
                                                            std::string_view label, const JobHooks* job,
                                                            const RequestBuilder& build,
                                                            const ResendCheck& before_resend = {},
                                                            const std::function<bool()>& stop = {});

// 500 ms * 2^min(attempt, 6) plus the wall clock's milliseconds modulo 250.
void retry_backoff(const DriveClient& client, std::uint32_t attempt);
// The same wait in steps of 200 ms, ended early once `stop` answers true; false then.
[[nodiscard]] bool retry_backoff_unless(const DriveClient& client, std::uint32_t attempt,
                                        const std::function<bool()>& stop);
// True once the Drive API host answers anything; false when the job is cancelled or 7200 s pass.
[[nodiscard]] bool wait_for_connectivity(const DriveClient& client, const JobHooks& job);
[[nodiscard]] bool is_retryable_drive_status(std::uint16_t status, std::string_view body);
// Logs the failure (except the API-disabled case, which tells the user what to do). A full
// account's storage is told as kStorageFull.
[[nodiscard]] AppError drive_api_error(const DriveClient& client, std::string_view label, std::uint16_t status,
                                       std::string_view body);
[[nodiscard]] Result<> validate_drive_id(std::string_view id);
// "<label>: răspunsul serverului depășește limita de N octeți și nu a fost citit"
[[nodiscard]] AppError answer_too_large(std::string_view label, std::size_t limit);

// "404 Not Found"
[[nodiscard]] std::string status_text(std::uint16_t status);

}  // namespace tarnel::drive
