/*
 * Serves the commands that look through a Drive account: listing a directory or folders, sizing a
 * folder, creating one and fetching a thumbnail. Each handler takes the cloud manager from the app
 * state, reads its arguments and hands both to the matching function of the cloud namespace.
 * Results that need a JSON form pass through one shared template, which also turns errors into the
 * shape the caller receives.
 */
#include "app/args.hpp"
#include "cloud/manager/browse.hpp"
#include "cloud/manager/cloud_manager.hpp"
#include "commands/cloud.hpp"

namespace tarnel::commands {

namespace {

template <typename T>
app::CommandOutcome answer_json(Result<T> result) {
    // The error leaves here already converted, so handlers can return this template's result
    // directly.
    if (!result) return std::unexpected(error_to_ipc(result.error()));
    using cloud::to_json;
    using drive::to_json;
    // The two using declarations put both sets of overloads in scope, and the unqualified call
    // picks one by T. A new result type needs a to_json that this lookup can find.
    return to_json(*result);
}

}  // namespace

app::CommandOutcome cmd_list_cloud_directory(app::App& app, const app::CommandContext& call) {
    TARNEL_ARG(manager, app::required_state(call, app.state.cloud_manager, "cloud_manager"));
    TARNEL_ARG(instance_id, app::required_arg<std::string>(call, "instanceId"));
    TARNEL_ARG(remote_path, app::required_arg<std::string>(call, "remotePath"));
    // The root mode and folder id may be left out; they are passed on as optionals, so the listing
    // function decides what their absence means.
    TARNEL_ARG(root_mode, app::optional_arg<std::string>(call, "rootMode"));
    TARNEL_ARG(folder_id, app::optional_arg<std::string>(call, "folderId"));
    return answer_json(cloud::list_cloud_directory(*manager, instance_id, remote_path, root_mode, folder_id));
}

app::CommandOutcome cmd_get_cloud_folder_size(app::App& app, const app::CommandContext& call) {
    TARNEL_ARG(manager, app::required_state(call, app.state.cloud_manager, "cloud_manager"));
    TARNEL_ARG(instance_id, app::required_arg<std::string>(call, "instanceId"));
    TARNEL_ARG(remote_path, app::required_arg<std::string>(call, "remotePath"));
    // As in the directory listing, the path is required even when a folder id is given.
    TARNEL_ARG(folder_id, app::optional_arg<std::string>(call, "folderId"));
    return answer_json(cloud::get_cloud_folder_size(*manager, instance_id, remote_path, folder_id));
}

app::CommandOutcome cmd_list_cloud_folders(app::App& app, const app::CommandContext& call) {
    TARNEL_ARG(manager, app::required_state(call, app.state.cloud_manager, "cloud_manager"));
    TARNEL_ARG(instance_id, app::required_arg<std::string>(call, "instanceId"));
    TARNEL_ARG(parent_id, app::required_arg<std::string>(call, "parentId"));
    // Folders are addressed here by the parent's id alone, without a path.
    return answer_json(cloud::list_cloud_folders(*manager, instance_id, parent_id));
}

app::CommandOutcome cmd_create_cloud_folder(app::App& app, const app::CommandContext& call) {
    TARNEL_ARG(manager, app::required_state(call, app.state.cloud_manager, "cloud_manager"));
    TARNEL_ARG(instance_id, app::required_arg<std::string>(call, "instanceId"));
    TARNEL_ARG(parent_id, app::required_arg<std::string>(call, "parentId"));
    TARNEL_ARG(name, app::required_arg<std::string>(call, "name"));
    return answer_json(cloud::create_cloud_folder(*manager, instance_id, parent_id, name));
}

app::CommandOutcome cmd_get_cloud_thumbnail(app::App& app, const app::CommandContext& call) {
    TARNEL_ARG(manager, app::required_state(call, app.state.cloud_manager, "cloud_manager"));
    TARNEL_ARG(instance_id, app::required_arg<std::string>(call, "instanceId"));
    TARNEL_ARG(thumbnail_url, app::required_arg<std::string>(call, "thumbnailUrl"));
    // The thumbnail goes through the app's general answer helper instead of the template above.
    return app::answer(cloud::get_cloud_thumbnail(*manager, instance_id, thumbnail_url));
}

}  // namespace tarnel::commands
