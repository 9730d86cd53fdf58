#pragma once
// The cloud commands.
#include "lib/dispatcher.hpp"

namespace tarnel::commands {

lib::CommandOutcome cmd_get_cloud_instances(lib::App& app, const lib::CommandContext& call);
lib::CommandOutcome cmd_save_cloud_instance(lib::App& app, const lib::CommandContext& call);
lib::CommandOutcome cmd_delete_cloud_instance(lib::App& app, const lib::CommandContext& call);
lib::CommandOutcome cmd_list_cloud_directory(lib::App& app, const lib::CommandContext& call);
lib::CommandOutcome cmd_get_cloud_folder_size(lib::App& app, const lib::CommandContext& call);
lib::CommandOutcome cmd_list_cloud_folders(lib::App& app, const lib::CommandContext& call);
lib::CommandOutcome cmd_create_cloud_folder(lib::App& app, const lib::CommandContext& call);
lib::CommandOutcome cmd_get_cloud_thumbnail(lib::App& app, const lib::CommandContext& call);
lib::CommandOutcome cmd_run_cloud_speed_test(lib::App& app, const lib::CommandContext& call);
lib::CommandOutcome cmd_cancel_cloud_speed_test(lib::App& app, const lib::CommandContext& call);
lib::CommandOutcome cmd_start_google_oauth_flow(lib::App& app, const lib::CommandContext& call);
lib::CommandOutcome cmd_complete_google_oauth_flow(lib::App& app, const lib::CommandContext& call);
lib::CommandOutcome cmd_open_external_url(lib::App& app, const lib::CommandContext& call);
lib::CommandOutcome cmd_enqueue_cloud_download(lib::App& app, const lib::CommandContext& call);

}  // namespace tarnel::commands
