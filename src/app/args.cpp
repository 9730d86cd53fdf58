/*
 * Puts JSON values and repeated keys into the wording of argument refusals, for the readers
 * declared in the header.
 */
#include "app/args.hpp"

namespace tarnel::app {

std::string describe_json_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        // The JSON parser stores non-negative integers as unsigned, so a parsed 5 arrives here and
        // -5 in the case above; both read as "integer".
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
        case Json::value_t::string: return fmt::format("string \"{}\"", value.get<std::string>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

Json repeated_key_refusal(const CommandContext& call, const util::RepeatedKey& repeated) {
    // The argument goes in the "invalid args" part and the doubled key in the reason: member
    // `options` with key `id` ends in "duplicate field `id`".
    return invalid_args(call, repeated.member, fmt::format("duplicate field `{}`", repeated.key));
}

}  // namespace tarnel::app
