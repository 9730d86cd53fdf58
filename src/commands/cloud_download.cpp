/*
 * Starts a cloud download after checking the request's JSON by hand. The reader first lays a
 * record's fields out in a fixed order, whether they came as an object or an array, then converts
 * each with a helper for its type. The first value that does not fit ends the reading with a
 * refusal, which travels unchanged through the nested readers to the command. Only a fully read
 * request reaches the function that enqueues it.
 */
#include <initializer_list>

#include "app/args.hpp"
#include "cloud/manager/download_plan.hpp"
#include "commands/cloud.hpp"

namespace tarnel::commands {

namespace {

using Refusal = std::unexpected<Json>;

// Reads the `request` argument: each record as an object with its exact keys or as an array of
// its values in field order, the shell's refusal text for anything else.
struct DownloadRequestReader {
    // Held by reference for the wording of refusals, so the reader must not outlive the call.
    const app::CommandContext& call;

    Refusal refuse(const std::string& reason) const { return Refusal(app::invalid_args(call, "request", reason)); }
    Refusal wrong(const Json& value, std::string_view expected) const {
        return refuse(fmt::format("invalid type: {}, expected {}", app::describe_json_value(value), expected));
    }

    // The value of every field, nullptr for one left out.
    std::expected<std::vector<const Json*>, Json> fields(const Json& value, std::string_view struct_name,
                                                         std::initializer_list<const char*> names,
                                                         std::size_t min_values) const {
        // Both forms give one entry per name, in the order of the names, so callers can index by
        // field position. The pointers lead into the given JSON, which must outlive them.
        std::vector<const Json*> out;
        if (value.is_object()) {
            for (const char* name : names) {
                const auto it = value.find(name);
                // A key that is absent becomes nullptr, while a key holding null keeps a pointer
                // to that null; the helpers below treat the two differently. Keys outside the list
                // are ignored.
                out.push_back(it == value.end() ? nullptr : &*it);
            }
            return out;
        }
        if (!value.is_array()) return wrong(value, struct_name);
        // An item, with six names and a minimum of one, accepts arrays of 1 to 6 values; a request
        // needs exactly 3.
        if (value.size() < min_values || value.size() > names.size())
            return refuse(fmt::format("invalid length {}, expected {} with {} elements", value.size(), struct_name,
                                      names.size()));
        // Missing trailing values become nullptr: the item ["a.txt"] gives a path followed by five
        // empty entries, which then take their defaults.
        for (std::size_t i = 0; i < names.size(); ++i) out.push_back(i < value.size() ? &value[i] : nullptr);
        return out;
    }

    // Required text: an absent field and a value of another type, null included, are refused with
    // different messages.
    std::expected<std::string, Json> text(const Json* value, const char* name) const {
        if (!value) return refuse(fmt::format("missing field `{}`", name));
        if (!value->is_string()) return wrong(*value, "a string");
        return value->get<std::string>();
    }
    std::expected<std::optional<std::string>, Json> optional_text(const Json* value) const {
        // Absent and null both mean no value here, unlike in the other helpers.
        if (!value || value->is_null()) return std::optional<std::string>{};
        if (!value->is_string()) return wrong(*value, "a string");
        return std::optional<std::string>(value->get<std::string>());
    }
    std::expected<bool, Json> flag(const Json* value) const {
        // An absent flag counts as false, but an explicit null is refused as a wrong type.
        if (!value) return false;
        if (!value->is_boolean()) return wrong(*value, "a boolean");
        return value->get<bool>();
    }
    std::expected<std::uint64_t, Json> size(const Json* value) const {
        if (!value) return std::uint64_t{0};
        if (value->is_number_unsigned()) return value->get<std::uint64_t>();
        // JSON can hold a non-negative number in signed form, so 5 stored that way is accepted.
        // The sign test comes before the cast because -1 would otherwise become a huge unsigned
        // value.
        if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
            return static_cast<std::uint64_t>(value->get<std::int64_t>());
        // Reached by negative integers, fractions, strings and null.
        return wrong(*value, "u64");
    }

    std::expected<cloud::CloudDownloadItem, Json> item(const Json& value) const {
        // The order of these names fixes the meaning of f[0] to f[5] below and of the values in an
        // array item, so the two must change together.
        auto read = fields(value, "struct CloudDownloadItem", {"path", "id", "isDir", "size", "hash", "mimeType"}, 1);
        if (!read) return std::unexpected(read.error());
        const auto& f = *read;
        cloud::CloudDownloadItem out;
        auto path = text(f[0], "path");
        if (!path) return std::unexpected(path.error());
        out.path = std::move(*path);
        auto id = optional_text(f[1]);
        if (!id) return std::unexpected(id.error());
        out.id = std::move(*id);
        auto is_dir = flag(f[2]);
        if (!is_dir) return std::unexpected(is_dir.error());
        out.is_dir = *is_dir;
        auto bytes = size(f[3]);
        if (!bytes) return std::unexpected(bytes.error());
        out.size = *bytes;
        auto hash = optional_text(f[4]);
        if (!hash) return std::unexpected(hash.error());
        out.hash = std::move(*hash);
        auto mime = optional_text(f[5]);
        if (!mime) return std::unexpected(mime.error());
        out.mime_type = std::move(*mime);
        return out;
    }

    std::expected<cloud::CloudDownloadRequest, Json> request(const Json& value) const {
        // All three fields are required, hence the minimum of 3 for the array form.
        auto read = fields(value, "struct CloudDownloadRequest", {"instanceId", "items", "localDestination"}, 3);
        if (!read) return std::unexpected(read.error());
        const auto& f = *read;
        cloud::CloudDownloadRequest out;
        auto instance = text(f[0], "instanceId");
        if (!instance) return std::unexpected(instance.error());
        out.instance_id = std::move(*instance);
        if (!f[1]) return refuse("missing field `items`");
        if (!f[1]->is_array()) return wrong(*f[1], "a sequence");
        // One bad element refuses the whole request, so no partial list of items is enqueued. An
        // empty array passes this step.
        for (const auto& element : *f[1]) {
            auto parsed = item(element);
            if (!parsed) return std::unexpected(parsed.error());
            out.items.push_back(std::move(*parsed));
        }
        auto destination = text(f[2], "localDestination");
        if (!destination) return std::unexpected(destination.error());
        out.local_destination = std::move(*destination);
        return out;
    }
};

}  // namespace

app::CommandOutcome cmd_enqueue_cloud_download(app::App& app, const app::CommandContext& call) {
    const auto it = call.args.find("request");
    // A missing key is told apart from a malformed value and names the command in its message.
    if (it == call.args.end())
        return Refusal(app::invalid_args(call, "request",
                                         fmt::format("command {} missing required key request", call.command)));
    // The braces build a reader just for this expression; the parsed request owns its strings and
    // does not depend on it.
    TARNEL_ARG(request, DownloadRequestReader{call}.request(*it));
    TARNEL_ARG(manager, app::required_state(call, app.state.cloud_manager, "cloud_manager"));
    return app::answer(cloud::enqueue_cloud_download(app, *manager, request));
}

}  // namespace tarnel::commands
