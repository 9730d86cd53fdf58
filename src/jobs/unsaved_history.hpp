#pragma once
// Tells the windows that the transfer history cannot be written (the disk under the data folder
// is full) and, once it is whole again, which rows changed meanwhile, so that the views reload
// them: the copies went on, and the rows the windows read lagged behind.
#include <string_view>

#include "app/app.hpp"

namespace tarnel::db { class Database; }

namespace tarnel::jobs {

// `transfer-history-unsaved`: the reason as a text, or null once the history is whole again.
inline constexpr std::string_view kEventHistoryUnsaved = "transfer-history-unsaved";

// Before the first write of `database`; `app` outlives it.
void announce_history_state(app::App& app, db::Database& database);

}  // namespace tarnel::jobs
