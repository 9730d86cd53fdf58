#pragma once
// Whose Drive a fresh sign-in reached: the account's e-mail address from Drive's `about`, asked
// with the new access token before anything is stored, so a swapped account shows at once.
#include <string>

#include "cloud/gdrive/drive_client.hpp"
#include "lib/error.hpp"

namespace tarnel::cloud::gdrive {

[[nodiscard]] Result<std::string> read_account_email(const DriveClient& client, const std::string& access_token);

}  // namespace tarnel::cloud::gdrive
