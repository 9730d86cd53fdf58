/*
 * Turns the JSON `request` argument of a call into a CreateTransferRequest, or into the JSON
 * refusal that goes back to the caller. Control runs top-down through read_transfer_request, which
 * hands the fields to Reader's helpers; the first one that fails ends the read, and its refusal is
 * passed up unchanged, so nothing half-read is returned. Only the shape is checked here: empty
 * lists, empty strings and a request with no destination at all pass through.
 */
#include "commands/transfer_request.hpp"

#include "app/args.hpp"
#include "util/path_text.hpp"

namespace tarnel::commands {

namespace {

using Refusal = std::unexpected<Json>;

// Holds the call by reference, so it must not outlive it. Refusals made through it name `request`
// as the argument, even when a nested field is at fault.
struct Reader {
    const app::CommandContext& call;

    Refusal refuse(const std::string& reason) const { return Refusal(app::invalid_args(call, "request", reason)); }
    Refusal wrong(const Json& value, std::string_view expected) const {
        return refuse(fmt::format("invalid type: {}, expected {}", app::describe_json_value(value), expected));
    }

    std::expected<std::string, Json> string(const Json& value) const {
        if (!value.is_string()) return wrong(value, "a string");
        return value.get<std::string>();
    }

    // An absent key and an explicit null both give nullopt, while an empty string stays a present
    // value; any other type is refused.
    std::expected<std::optional<std::string>, Json> optional_string(const Json& object, const char* key) const {
        const auto it = object.find(key);
        if (it == object.end() || it->is_null()) return std::optional<std::string>{};
        auto text = string(*it);
        if (!text) return std::unexpected(text.error());
        return std::optional<std::string>(std::move(*text));
    }

    // One element of the wrong type refuses the whole list: ["/a", 5] yields no paths, just the
    // refusal for 5.
    std::expected<std::vector<std::string>, Json> strings(const Json& value) const {
        if (!value.is_array()) return wrong(value, "a sequence");
        std::vector<std::string> out;
        for (const auto& element : value) {
            auto text = string(element);
            if (!text) return std::unexpected(text.error());
            out.push_back(std::move(*text));
        }
        return out;
    }

    // Unlike in optional_string, null does not count as absent: it reaches string() and is refused
    // as a wrong type, not as a missing field.
    std::expected<std::string, Json> required_string(const Json& object, const char* key) const {
        const auto it = object.find(key);
        if (it == object.end()) return refuse(fmt::format("missing field `{}`", key));
        return string(*it);
    }

    std::expected<transfer::CloudDestinationRequest, Json> cloud(const Json& value) const {
        if (!value.is_object()) return wrong(value, "struct CloudDestinationRequest");
        transfer::CloudDestinationRequest out;
        // Each key is paired with a pointer to the member it fills, and their order decides which
        // fault is reported: an empty object is refused for `instanceId`, before `folderId` is
        // looked at.
        for (auto [key, field] : {std::pair{"instanceId", &out.instance_id}, std::pair{"folderId", &out.folder_id},
                                  std::pair{"displayPath", &out.display_path}}) {
            auto text = required_string(value, key);
            if (!text) return std::unexpected(text.error());
            *field = std::move(*text);
        }
        return out;
    }
};

}  // namespace

std::expected<transfer::CreateTransferRequest, Json> read_transfer_request(const app::CommandContext& call) {
    const Reader reader{call};
    const auto it = call.args.find("request");
    if (it == call.args.end())
        return Refusal(app::invalid_args(call, "request", fmt::format("command {} missing required key request", call.command)));
    const Json& request = *it;
    if (!request.is_object()) return reader.wrong(request, "struct CreateTransferRequest");

    transfer::CreateTransferRequest out;
    const auto sources = request.find("sourcePaths");
    if (sources == request.end()) return reader.refuse("missing field `sourcePaths`");
    auto source_paths = reader.strings(*sources);
    if (!source_paths) return std::unexpected(source_paths.error());
    // Sources come as the scan gave them: a name that is not UTF-8 gets its exact bytes back.
    for (auto& source : *source_paths) out.source_paths.push_back(util::path_from_text(source).value_or(std::move(source)));

    // Absent leaves the list empty, but null is refused as not being a sequence; the same holds
    // for `cloudDestinations` below.
    if (const auto folders = request.find("destinationDirectories"); folders != request.end()) {
        auto read = reader.strings(*folders);
        if (!read) return std::unexpected(read.error());
        // Folders as the picker and the volume list give them, byte for byte like the sources.
        for (auto& folder : *read)
            out.destination_directories.push_back(util::path_from_text(folder).value_or(std::move(folder)));
    }
    if (const auto clouds = request.find("cloudDestinations"); clouds != request.end()) {
        if (!clouds->is_array()) return reader.wrong(*clouds, "a sequence");
        for (const auto& element : *clouds) {
            auto read = reader.cloud(element);
            if (!read) return std::unexpected(read.error());
            out.cloud_destinations.push_back(std::move(*read));
        }
    }
    for (auto [key, field] : {std::pair{"hashAlgorithm", &out.hash_algorithm}, std::pair{"name", &out.name},
                              std::pair{"sourceVolume", &out.source_volume}}) {
        auto read = reader.optional_string(request, key);
        if (!read) return std::unexpected(read.error());
        *field = std::move(*read);
    }
    return out;
}

}  // namespace tarnel::commands
