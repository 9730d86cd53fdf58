/*
 * Turns outside JSON text into checked field values in three steps. parse_strict_json builds the
 * tree, a JsonRecord lays a list of expected field names over one value of it, and the readers
 * then check each field's type as it is asked for. A record holds pointers into the tree rather
 * than copies, so the Json given to read must outlive the record and stay unchanged meanwhile.
 * Failures come back as text, not as exceptions.
 */
#include "util/json_record.hpp"

#include <set>

#include <fmt/format.h>

namespace tarnel::util {

namespace {

std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        // Booleans and numbers are quoted with their value, as in "integer `5`"; strings, arrays
        // and objects are named by kind only.
        case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        // Never the text itself: a misplaced field may hold a token.
        case Json::value_t::string: return "string";
        case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        // dump() keeps the fraction of a whole float, so 1.0 is shown as "1.0" and can't be
        // mistaken for an integer.
        case Json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

}  // namespace

std::expected<Json, std::string> parse_strict_json(std::string_view text) {
    // A stack with one key set for each object still open, the innermost last. The same key in a
    // nested object is therefore no repeat: {"a":{"a":1}} passes, {"a":1,"a":2} does not.
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> repeated;
    auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start) open_objects.emplace_back();
        else if (event == Json::parse_event_t::object_end && !open_objects.empty()) open_objects.pop_back();
        else if (event == Json::parse_event_t::key && !open_objects.empty() && parsed.is_string() &&
                 !open_objects.back().insert(parsed.get<std::string>()).second && !repeated)
            repeated = parsed.get<std::string>();
        // Keeps every value. Returning false would only drop the value from the tree, not stop the
        // parse, so a repeat is noted here and reported once the parse has ended.
        return true;
    };
    Json value;
    try {
        value = Json::parse(text.begin(), text.end(), watch);
    } catch (const Json::exception& e) {
        // The parser quotes what it last read, which may be a token; that part is cut.
        std::string text = e.what();
        if (auto quoted = text.find("; last read:"); quoted != std::string::npos) text.erase(quoted);
        // Drops the library's "[json.exception...] " prefix, leaving text that starts at "parse
        // error at line".
        if (text.starts_with("[json.exception.")) text.erase(0, text.find("] ") + 2);
        return std::unexpected(std::move(text));
    }
    // Only the first repeat is named. Text that is also malformed has already returned with its
    // syntax error.
    if (repeated) return std::unexpected(fmt::format("duplicate field `{}`", *repeated));
    return value;
}

std::expected<JsonRecord, std::string> JsonRecord::read(const Json& value, std::string_view struct_name,
                                                        std::initializer_list<std::string_view> fields) {
    JsonRecord record;
    record.struct_name_ = std::string(struct_name);
    if (value.is_object()) {
        for (std::string_view field : fields) {
            auto it = value.find(field);
            // An absent field is still entered, with a null pointer; whether that is an error is
            // decided by the reader called for it.
            record.fields_.emplace_back(std::string(field), it == value.end() ? nullptr : &*it);
        }
        return record;
    }
    if (value.is_array()) {
        // A longer array is refused, while a shorter one leaves its last fields absent: [1,2] read
        // against three fields gives the third a null pointer, which text() later reports as
        // missing.
        if (value.size() > fields.size())
            return std::unexpected(fmt::format("invalid length {}, expected {} with {} elements", value.size(),
                                               struct_name, fields.size()));
        std::size_t i = 0;
        for (std::string_view field : fields) {
            record.fields_.emplace_back(std::string(field), i < value.size() ? &value[i] : nullptr);
            ++i;
        }
        return record;
    }
    return std::unexpected(fmt::format("invalid type: {}, expected {}", describe(value), struct_name));
}

// Absent, JSON null and a name that was not in the list given to read all end as nullptr, so a
// misspelt field name looks like a missing one.
const Json* JsonRecord::value(std::string_view field) const {
    for (const auto& [name, json] : fields_)
        if (name == field) return json && !json->is_null() ? json : nullptr;
    return nullptr;
}

std::expected<std::optional<std::string>, std::string> JsonRecord::optional_text(std::string_view field) const {
    const Json* json = value(field);
    if (!json) return std::optional<std::string>{};
    if (!json->is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", describe(*json)));
    return std::optional<std::string>(json->get<std::string>());
}

// Builds on optional_text and turns its empty result into an error, so a required field set to
// null is reported as missing, not as a wrong type.
std::expected<std::string, std::string> JsonRecord::text(std::string_view field) const {
    auto read = optional_text(field);
    if (!read) return std::unexpected(read.error());
    if (!*read) return std::unexpected(fmt::format("missing field `{}`", field));
    return std::move(**read);
}

// Stops at the first failure, required fields first. Slots filled before it keep their new values,
// so the caller must not use them when a description comes back. An absent optional field
// overwrites its slot with nullopt.
std::optional<std::string> JsonRecord::fill(TextSlots required, OptionalTextSlots optional) const {
    for (auto [field, slot] : required) {
        auto value = text(field);
        if (!value) return value.error();
        *slot = std::move(*value);
    }
    for (auto [field, slot] : optional) {
        auto value = optional_text(field);
        if (!value) return value.error();
        *slot = std::move(*value);
    }
    return std::nullopt;
}

std::expected<std::optional<std::uint64_t>, std::string> JsonRecord::optional_u64(std::string_view field) const {
    const Json* json = value(field);
    if (!json) return std::optional<std::uint64_t>{};
    if (json->is_number_unsigned()) return std::optional<std::uint64_t>(json->get<std::uint64_t>());
    // Parsed text stores non-negative integers as unsigned, so this serves values built in code
    // from signed integers. -1 falls through to the error, as do 1.0 and numbers too large for 64
    // bits, which the parser stores as floats.
    if (json->is_number_integer() && json->get<std::int64_t>() >= 0)
        return std::optional<std::uint64_t>(static_cast<std::uint64_t>(json->get<std::int64_t>()));
    return std::unexpected(fmt::format("invalid type: {}, expected u64", describe(*json)));
}

}  // namespace tarnel::util
