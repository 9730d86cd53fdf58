#pragma once
// Whose Drive a fresh sign-in reached: the account's e-mail address from Drive's `about`, asked
// with the new access token before anything is stored, so a swapped account shows at once.
#include <string>

#include "drive/drive_client.hpp"
#include "util/error.hpp"

namespace tarnel::drive {

[[nodiscard]] Result<std::string> read_account_email(const DriveClient& client, const std::string& access_token);

}  // namespace tarnel::drive
