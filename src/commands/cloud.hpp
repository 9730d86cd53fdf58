/*
 * Declares the handlers behind the cloud commands: accounts, browsing, speed test, sign-in and
 * downloads. They share one signature, taking the app and the call's context and returning either
 * a JSON answer or a JSON error.
 */
#pragma once
// The cloud commands.
#include "app/command.hpp"

namespace tarnel::commands {

app::CommandOutcome cmd_get_cloud_instances(app::App& app, const app::CommandContext& call);
app::CommandOutcome cmd_save_cloud_instance(app::App& app, const app::CommandContext& call);
app::CommandOutcome cmd_delete_cloud_instance(app::App& app, const app::CommandContext& call);
app::CommandOutcome cmd_list_cloud_directory(app::App& app, const app::CommandContext& call);
app::CommandOutcome cmd_get_cloud_folder_size(app::App& app, const app::CommandContext& call);
app::CommandOutcome cmd_list_cloud_folders(app::App& app, const app::CommandContext& call);
app::CommandOutcome cmd_create_cloud_folder(app::App& app, const app::CommandContext& call);
app::CommandOutcome cmd_get_cloud_thumbnail(app::App& app, const app::CommandContext& call);
app::CommandOutcome cmd_run_cloud_speed_test(app::App& app, const app::CommandContext& call);
app::CommandOutcome cmd_cancel_cloud_speed_test(app::App& app, const app::CommandContext& call);
// Holds its caller until the browser's answer has been handled or the wait for it ends.
app::CommandOutcome cmd_start_google_oauth_flow(app::App& app, const app::CommandContext& call);
app::CommandOutcome cmd_complete_google_oauth_flow(app::App& app, const app::CommandContext& call);
// Accepts an address with an http or https scheme and refuses others before a browser is started.
app::CommandOutcome cmd_open_external_url(app::App& app, const app::CommandContext& call);
app::CommandOutcome cmd_enqueue_cloud_download(app::App& app, const app::CommandContext& call);

}  // namespace tarnel::commands
