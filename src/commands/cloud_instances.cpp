/*
 * Lists, saves and deletes the configured cloud accounts. The handlers take the cloud manager from
 * the app state and leave storage to the cloud functions; what they add is argument checking and
 * the conversion of instances and errors to JSON.
 */
#include "app/args.hpp"
#include "cloud/manager/cloud_manager.hpp"
#include "cloud/manager/instances.hpp"
#include "commands/cloud.hpp"

namespace tarnel::commands {

app::CommandOutcome cmd_get_cloud_instances(app::App& app, const app::CommandContext& call) {
    TARNEL_ARG(manager, app::required_state(call, app.state.cloud_manager, "cloud_manager"));
    auto listed = cloud::get_cloud_instances(*manager);
    if (!listed) return std::unexpected(error_to_ipc(listed.error()));
    // Starting from an explicit array makes an empty list answer [] instead of null.
    Json answer = Json::array();
    for (const auto& instance : *listed) answer.push_back(cloud::serialize_cloud_instance(instance));
    return answer;
}

app::CommandOutcome cmd_save_cloud_instance(app::App& app, const app::CommandContext& call) {
    TARNEL_ARG(manager, app::required_state(call, app.state.cloud_manager, "cloud_manager"));
    auto it = call.args.find("config");
    if (it == call.args.end())
        return std::unexpected(app::invalid_args(
            call, "config", fmt::format("command {} missing required key config", call.command)));
    auto config = cloud::parse_cloud_instance_config(*it);
    // A config that cannot be parsed is reported as an invalid argument, whereas a failure while
    // saving takes the ordinary error form.
    if (!config) return std::unexpected(app::invalid_args(call, "config", config.error()));
    auto saved = cloud::persist_cloud_instance(*manager, *config);
    if (!saved) return std::unexpected(error_to_ipc(saved.error()));
    // Answers with the instance that saving returned, not with the config as it was sent.
    return cloud::serialize_cloud_instance(*saved);
}

app::CommandOutcome cmd_delete_cloud_instance(app::App& app, const app::CommandContext& call) {
    TARNEL_ARG(manager, app::required_state(call, app.state.cloud_manager, "cloud_manager"));
    TARNEL_ARG(id, app::required_arg<std::string>(call, "id"));
    return app::answer(cloud::delete_cloud_instance(*manager, id));
}

}  // namespace tarnel::commands
