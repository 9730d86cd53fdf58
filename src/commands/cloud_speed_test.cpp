/*
 * Reads the arguments of the cloud speed test, runs it and hands its result or error back as JSON;
 * a second command asks for a running test to be cancelled. Both commands first require the cloud
 * manager from the app's state, and the first failing step decides the answer. The request is
 * checked in full before the test is started.
 */
#include "app/args.hpp"
#include "cloud/manager/speed_test.hpp"
#include "commands/cloud.hpp"

namespace tarnel::commands {

namespace {

// The `request` argument; all three keys are required, others are ignored.
std::expected<cloud::speedtest::SpeedTestRequest, Json> read_speed_test_request(const app::CommandContext& call) {
    const auto it = call.args.find("request");
    // An absent key and a value of the wrong type get different refusals: a `request` that is a
    // number or a list counts as present and fails at the object check below.
    if (it == call.args.end())
        return std::unexpected(app::invalid_args(
            call, "request", fmt::format("command {} missing required key request", call.command)));
    const Json& request = *it;
    if (!request.is_object())
        return std::unexpected(app::invalid_args(
            call, "request",
            fmt::format("invalid type: {}, expected struct SpeedTestRequest", app::describe_json_value(request))));
    auto field = [&](const char* key) -> std::expected<const Json*, Json> {
        const auto found = request.find(key);
        if (found == request.end())
            return std::unexpected(app::invalid_args(call, "request", fmt::format("missing field `{}`", key)));
        // Hands out a pointer into the call's own arguments, so nothing is copied; it is good only
        // while `call` lives.
        return &*found;
    };
    cloud::speedtest::SpeedTestRequest out;
    // Each key is looked up and converted before the next one, so a request with several faults
    // reports the first in this order: {"sizeMb": "x"} is refused for its missing `instanceId`,
    // not for the text in `sizeMb`.
    TARNEL_ARG(instance, field("instanceId"));
    TARNEL_ARG(instance_id, app::convert_arg<std::string>(call, "request", *instance));
    TARNEL_ARG(size, field("sizeMb"));
    TARNEL_ARG(size_mb, app::convert_arg<std::uint32_t>(call, "request", *size));
    TARNEL_ARG(download, field("includeDownload"));
    TARNEL_ARG(include_download, app::convert_arg<bool>(call, "request", *download));
    out.instance_id = std::move(instance_id);
    out.size_mb = size_mb;
    out.include_download = include_download;
    return out;
}

}  // namespace

app::CommandOutcome cmd_run_cloud_speed_test(app::App& app, const app::CommandContext& call) {
    TARNEL_ARG(manager, app::required_state(call, app.state.cloud_manager, "cloud_manager"));
    TARNEL_ARG(request, read_speed_test_request(call));
    auto result = cloud::run_cloud_speed_test(app, manager, request);
    if (!result) return std::unexpected(error_to_ipc(std::move(result.error())));
    return cloud::speedtest::to_json(*result);
}

app::CommandOutcome cmd_cancel_cloud_speed_test(app::App& app, const app::CommandContext& call) {
    TARNEL_ARG(manager, app::required_state(call, app.state.cloud_manager, "cloud_manager"));
    // What the cancel call returns is itself the answer; this command reads no arguments.
    return Json(cloud::cancel_cloud_speed_test(*manager));
}

}  // namespace tarnel::commands
