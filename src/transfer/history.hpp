#pragma once
// The transfer history as the transfers view reads it: every batch newest first, the jobs of one
// batch in insertion order (or every job, most recently changed first), and clearing it all.
#include <optional>
#include <string>
#include <vector>

#include "app/command.hpp"
#include "db/database.hpp"
#include "util/json.hpp"

namespace tarnel::transfer {

// camelCase keys in a fixed order; every key present, absent values as null.
[[nodiscard]] Json to_json(const db::TransferBatch& batch);
[[nodiscard]] Json to_json(const db::TransferJob& job);

[[nodiscard]] Result<std::vector<db::TransferBatch>> get_transfer_batches(db::Database& database);
// Without an id: every job; with one (the empty text included): that batch's jobs. With
// `job_ids`, only the listed jobs among those, in the same order: a view that follows a batch of
// thousands of files asks again for the few jobs that changed.
[[nodiscard]] Result<std::vector<db::TransferJob>> get_transfer_jobs(
    db::Database& database, const std::optional<std::string>& batch_id,
    const std::optional<std::vector<std::string>>& job_ids = std::nullopt);
// Jobs first, then batches; a running batch goes on, and its later row updates change nothing.
[[nodiscard]] Result<> clear_all_transfers(db::Database& database);

app::CommandOutcome cmd_get_transfer_batches(app::App& app, const app::CommandContext& call);
app::CommandOutcome cmd_get_transfer_jobs(app::App& app, const app::CommandContext& call);
app::CommandOutcome cmd_clear_all_transfers(app::App& app, const app::CommandContext& call);

}  // namespace tarnel::transfer
