/*
 * Finds the function for a page's call by name, runs it and sends its outcome back as the reply.
 * dispatch checks the name first, then the arguments, and only then runs the body, either at once
 * on the calling thread or in a task that takes the call with it. On each path answer_call turns
 * the outcome into one success or failure reply.
 */
#include "startup/dispatcher.hpp"

#include "app/args.hpp"

#include "commands/cloud.hpp"
#include "commands/history.hpp"
#include "commands/inline_commands.hpp"
#include "commands/media.hpp"
#include "commands/transfer.hpp"
#include "commands/window.hpp"

namespace tarnel::startup {

// Built on first use and not changed afterwards, so a pointer to a row stays valid and a running
// task can hold one. An Inline body keeps the calling thread until it returns, so slow or blocking
// work belongs in a Task row.
const std::vector<CommandEntry>& command_table() {
    static const std::vector<CommandEntry> table = {
        {"show_window", Runs::Inline, commands::cmd_show_window},
        {"hide_window", Runs::Inline, commands::cmd_hide_window},
        {"send_to_window", Runs::Inline, commands::cmd_send_to_window},
        {"get_window_states", Runs::Inline, commands::cmd_get_window_states},
        {"relaunch_app", Runs::Inline, commands::cmd_relaunch_app},
        {"get_mounted_volumes", Runs::Inline, commands::cmd_get_mounted_volumes},
        {"get_process_metrics", Runs::Inline, commands::cmd_get_process_metrics},
        {"get_volumes_root", Runs::Task, commands::cmd_get_volumes_root},
        {"scan_volume", Runs::Task, commands::cmd_scan_volume},
        {"scan_media_directory", Runs::Task, commands::cmd_scan_media_directory},
        {"get_volume_media_stats", Runs::Task, commands::cmd_get_volume_media_stats},
        {"get_media_thumbnail", Runs::Task, commands::cmd_get_media_thumbnail},
        {"pick_folder", Runs::Task, commands::cmd_pick_folder},
        {"reveal_in_finder", Runs::Task, commands::cmd_reveal_in_finder},
        {"get_transfer_batches", Runs::Task, commands::cmd_get_transfer_batches},
        {"get_transfer_jobs", Runs::Task, commands::cmd_get_transfer_jobs},
        {"get_transfer_history_state", Runs::Task, commands::cmd_get_transfer_history_state},
        {"clear_all_transfers", Runs::Task, commands::cmd_clear_all_transfers},
        {"start_transfer", Runs::Task, commands::cmd_start_transfer},
        {"cancel_transfer", Runs::Task, commands::cmd_cancel_transfer},
        {"pause_transfer", Runs::Task, commands::cmd_pause_transfer},
        {"resume_transfer", Runs::Task, commands::cmd_resume_transfer},
        {"set_transfer_job_paused", Runs::Task, commands::cmd_set_transfer_job_paused},
        {"get_cloud_instances", Runs::Task, commands::cmd_get_cloud_instances},
        {"save_cloud_instance", Runs::Task, commands::cmd_save_cloud_instance},
        {"delete_cloud_instance", Runs::Task, commands::cmd_delete_cloud_instance},
        {"list_cloud_directory", Runs::Task, commands::cmd_list_cloud_directory},
        {"get_cloud_folder_size", Runs::Task, commands::cmd_get_cloud_folder_size},
        {"list_cloud_folders", Runs::Task, commands::cmd_list_cloud_folders},
        {"create_cloud_folder", Runs::Task, commands::cmd_create_cloud_folder},
        {"get_cloud_thumbnail", Runs::Task, commands::cmd_get_cloud_thumbnail},
        {"run_cloud_speed_test", Runs::Task, commands::cmd_run_cloud_speed_test},
        {"cancel_cloud_speed_test", Runs::Task, commands::cmd_cancel_cloud_speed_test},
        {"start_google_oauth_flow", Runs::Task, commands::cmd_start_google_oauth_flow},
        {"complete_google_oauth_flow", Runs::Task, commands::cmd_complete_google_oauth_flow},
        {"open_external_url", Runs::Task, commands::cmd_open_external_url},
        {"enqueue_cloud_download", Runs::Task, commands::cmd_enqueue_cloud_download},
    };
    return table;
}

namespace {

// The reply takes the outcome's value or error by move, so the outcome is spent afterwards.
void answer_call(platform::CommandCall& call, app::CommandOutcome outcome) {
    if (outcome) call.reply(true, std::move(*outcome));
    else call.reply(false, std::move(outcome.error()));
}

}  // namespace

bool dispatch(app::App& app, platform::CommandCall&& call) {
    const CommandEntry* entry = nullptr;
    // The search does not stop at a match: if two rows had the same name, the later one would run.
    for (const auto& candidate : command_table())
        if (candidate.name == call.name) entry = &candidate;
    // Nothing has been changed in the call or sent as a reply yet, so the shell can still answer
    // it.
    if (!entry) return false;
    // A call with null, a list or a plain value as its arguments goes on with an empty object, so
    // a body can look up its fields by key in every case.
    if (!call.args.is_object()) call.args = Json::object();
    // Refused before the body runs, for Inline and Task commands alike, so a call with a doubled
    // argument has no effect. The answer is still true, because the reply has been sent.
    if (call.repeated_key) {
        const app::CommandContext context{entry->name, call.args, call.window_label};
        answer_call(call, std::unexpected(app::repeated_key_refusal(context, *call.repeated_key)));
        return true;
    }

    if (entry->runs == Runs::Inline) {
        const app::CommandContext context{entry->name, call.args, call.window_label};
        answer_call(call, entry->body(app, context));
        return true;
    }
    // The task owns the call, since dispatch returns before the body has run. The app is held by
    // reference and must outlive the task. From here, true means only that the call was taken; the
    // reply comes later.
    app.runtime.spawn([&app, entry, call = std::move(call)]() mutable {
        // Made inside the task, from the call it owns, not from the one that was moved away.
        const app::CommandContext context{entry->name, call.args, call.window_label};
        answer_call(call, entry->body(app, context));
    });
    return true;
}

}  // namespace tarnel::startup
