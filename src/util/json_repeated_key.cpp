/*
 * Parses JSON while a callback tracks the keys of each open object, so that a repeat is reported
 * beside the parsed value instead of failing the parse.
 */
#include "util/json_repeated_key.hpp"

#include <set>
#include <vector>

namespace tarnel::util {

Json parse_noting_repeated_key(std::string_view text, std::optional<RepeatedKey>& repeated) {
    std::vector<std::set<std::string, std::less<>>> open_objects;
    std::string member;   // the key of the top-level member being read
    auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start) open_objects.emplace_back();
        else if (event == Json::parse_event_t::object_end && !open_objects.empty()) open_objects.pop_back();
        else if (event == Json::parse_event_t::key && !open_objects.empty() && parsed.is_string()) {
            const auto& key = parsed.get_ref<const std::string&>();
            // Keys of the outermost object arrive at depth 1. Set before the check below, so
            // {"a":1,"a":2} gives a and a, while {"a":{"b":1,"b":2}} gives a and b.
            if (depth == 1) member = key;
            if (!open_objects.back().insert(key).second && !repeated) repeated = RepeatedKey{member, key};
        }
        return true;
    };
    return Json::parse(text.begin(), text.end(), watch);
}

}  // namespace tarnel::util
