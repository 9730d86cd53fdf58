#include "app/args.hpp"

#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace tarnel::app {

std::string describe_json_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
        case Json::value_t::string: return fmt::format("string \"{}\"", value.get<std::string>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

std::expected<Json, Json> read_args_strictly(const CommandContext& call, std::string_view text) {
    std::vector<std::set<std::string>> open_objects;
    std::string argument;   // the key of the top-level object being read
    std::optional<std::pair<std::string, std::string>> repeated;
    auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start) open_objects.emplace_back();
        else if (event == Json::parse_event_t::object_end && !open_objects.empty()) open_objects.pop_back();
        else if (event == Json::parse_event_t::key && !open_objects.empty() && parsed.is_string()) {
            const std::string key = parsed.get<std::string>();
            if (depth == 1) argument = key;
            if (!open_objects.back().insert(key).second && !repeated) repeated.emplace(argument, key);
        }
        return true;
    };
    Json value = Json::parse(text.begin(), text.end(), watch, false);
    if (value.is_discarded() || !value.is_object())
        return std::unexpected(Json("invalid args: the body must be a JSON object"));
    if (repeated) return std::unexpected(invalid_args(call, repeated->first, fmt::format("duplicate field `{}`", repeated->second)));
    return value;
}

}  // namespace tarnel::app
