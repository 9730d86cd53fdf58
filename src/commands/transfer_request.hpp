#pragma once
// Reading the `request` argument of start_transfer with the command layer's refusal texts.
#include <expected>

#include "app/command.hpp"
#include "transfer/transfer_jobs.hpp"

namespace tarnel::commands {

[[nodiscard]] std::expected<transfer::CreateTransferRequest, Json> read_transfer_request(
    const app::CommandContext& call);

}  // namespace tarnel::commands
