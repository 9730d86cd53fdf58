#pragma once
// The history commands of the transfers view: every batch, the jobs of one batch (or of all), and
// clearing it all.
#include "app/command.hpp"
#include "db/records.hpp"
#include "util/json.hpp"

namespace tarnel::commands {

// camelCase keys in a fixed order; every key present, absent values as null.
[[nodiscard]] Json to_json(const db::TransferBatch& batch);
[[nodiscard]] Json to_json(const db::TransferJob& job);

app::CommandOutcome cmd_get_transfer_batches(app::App& app, const app::CommandContext& call);
app::CommandOutcome cmd_get_transfer_jobs(app::App& app, const app::CommandContext& call);
// Why the history cannot be written now (the text of `transfer-history-unsaved`), or null.
app::CommandOutcome cmd_get_transfer_history_state(app::App& app, const app::CommandContext& call);
app::CommandOutcome cmd_clear_all_transfers(app::App& app, const app::CommandContext& call);

}  // namespace tarnel::commands
