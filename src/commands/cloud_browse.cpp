#include "cloud/manager/browse.hpp"
#include "cloud/manager/cloud_manager.hpp"
#include "commands/cloud.hpp"
#include "lib/args.hpp"

namespace tarnel::commands {

namespace {

template <typename T>
lib::CommandOutcome answer_json(Result<T> result) {
    if (!result) return std::unexpected(error_to_ipc(result.error()));
    return cloud::to_json(*result);
}

}  // namespace

lib::CommandOutcome cmd_list_cloud_directory(lib::App& app, const lib::CommandContext& call) {
    TARNEL_ARG(manager, lib::required_state(call, app.state.cloud_manager, "cloud_manager"));
    TARNEL_ARG(instance_id, lib::required_arg<std::string>(call, "instanceId"));
    TARNEL_ARG(remote_path, lib::required_arg<std::string>(call, "remotePath"));
    TARNEL_ARG(root_mode, lib::optional_arg<std::string>(call, "rootMode"));
    return answer_json(cloud::list_cloud_directory(*manager, instance_id, remote_path, root_mode));
}

lib::CommandOutcome cmd_get_cloud_folder_size(lib::App& app, const lib::CommandContext& call) {
    TARNEL_ARG(manager, lib::required_state(call, app.state.cloud_manager, "cloud_manager"));
    TARNEL_ARG(instance_id, lib::required_arg<std::string>(call, "instanceId"));
    TARNEL_ARG(remote_path, lib::required_arg<std::string>(call, "remotePath"));
    TARNEL_ARG(folder_id, lib::optional_arg<std::string>(call, "folderId"));
    return answer_json(cloud::get_cloud_folder_size(*manager, instance_id, remote_path, folder_id));
}

lib::CommandOutcome cmd_list_cloud_folders(lib::App& app, const lib::CommandContext& call) {
    TARNEL_ARG(manager, lib::required_state(call, app.state.cloud_manager, "cloud_manager"));
    TARNEL_ARG(instance_id, lib::required_arg<std::string>(call, "instanceId"));
    TARNEL_ARG(parent_id, lib::required_arg<std::string>(call, "parentId"));
    return answer_json(cloud::list_cloud_folders(*manager, instance_id, parent_id));
}

lib::CommandOutcome cmd_create_cloud_folder(lib::App& app, const lib::CommandContext& call) {
    TARNEL_ARG(manager, lib::required_state(call, app.state.cloud_manager, "cloud_manager"));
    TARNEL_ARG(instance_id, lib::required_arg<std::string>(call, "instanceId"));
    TARNEL_ARG(parent_id, lib::required_arg<std::string>(call, "parentId"));
    TARNEL_ARG(name, lib::required_arg<std::string>(call, "name"));
    return answer_json(cloud::create_cloud_folder(*manager, instance_id, parent_id, name));
}

lib::CommandOutcome cmd_get_cloud_thumbnail(lib::App& app, const lib::CommandContext& call) {
    TARNEL_ARG(manager, lib::required_state(call, app.state.cloud_manager, "cloud_manager"));
    TARNEL_ARG(instance_id, lib::required_arg<std::string>(call, "instanceId"));
    TARNEL_ARG(thumbnail_url, lib::required_arg<std::string>(call, "thumbnailUrl"));
    return lib::answer(cloud::get_cloud_thumbnail(*manager, instance_id, thumbnail_url));
}

}  // namespace tarnel::commands
