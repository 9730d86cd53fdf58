/*
 * Turns the database's two history callbacks, save failed and history recovered, into events for
 * the windows.
 */
#include "jobs/unsaved_history.hpp"

#include "db/database.hpp"
#include "jobs/progress.hpp"

namespace tarnel::jobs {

void announce_history_state(app::App& app, db::Database& database) {
    database.set_history_listener({
        .unsaved = [&app](const std::string& text) { (void)app.shell.emit(kEventHistoryUnsaved, Json(text)); },
        .saved =
            [&app](const std::vector<std::string>& job_ids, const std::vector<std::string>& batch_ids) {
                // Each changed row is announced before the null, so a window hears of the rows
                // first and the all-clear last.
                for (const auto& id : job_ids) (void)emit_id_event(app, kEventJobChanged, id);
                for (const auto& id : batch_ids) (void)emit_id_event(app, kEventBatchChanged, id);
                (void)app.shell.emit(kEventHistoryUnsaved, Json(nullptr));
            },
    });
}

}  // namespace tarnel::jobs
