#pragma once
// The cloud commands.
#include "lib/dispatcher.hpp"

namespace tarnel::commands {

lib::CommandOutcome cmd_get_cloud_instances(lib::App& app, const lib::CommandContext& call);
lib::CommandOutcome cmd_save_cloud_instance(lib::App& app, const lib::CommandContext& call);
lib::CommandOutcome cmd_delete_cloud_instance(lib::App& app, const lib::CommandContext& call);
lib::CommandOutcome cmd_enqueue_cloud_download(lib::App& app, const lib::CommandContext& call);

}  // namespace tarnel::commands
