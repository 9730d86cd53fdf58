#pragma once
// Strict reading of the JSON records that come from outside (token replies, Drive pages,
// stored credentials): a repeated key, a wrong type, a missing required field or anything
// after the value makes the record unreadable, with a description of why. Descriptions never
// quote the text they refuse, since it may carry a secret.
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace tarnel::util {

// Parses the whole text; repeated keys at any depth are refused.
[[nodiscard]] std::expected<Json, std::string> parse_strict_json(std::string_view text);

// One record, given as an object (keys in any order, unknown ones skipped) or as an array of
// its values in field order.
class JsonRecord {
public:
    [[nodiscard]] static std::expected<JsonRecord, std::string> read(const Json& value, std::string_view struct_name,
                                                                     std::initializer_list<std::string_view> fields);

    [[nodiscard]] std::expected<std::string, std::string> text(std::string_view field) const;
    [[nodiscard]] std::expected<std::optional<std::string>, std::string> optional_text(std::string_view field) const;
    [[nodiscard]] std::expected<std::optional<std::uint64_t>, std::string> optional_u64(std::string_view field) const;
    using TextSlots = std::initializer_list<std::pair<std::string_view, std::string*>>;
    using OptionalTextSlots = std::initializer_list<std::pair<std::string_view, std::optional<std::string>*>>;
    // Fills each slot from the field of its name; the description of the first failure, if any.
    [[nodiscard]] std::optional<std::string> fill(TextSlots required, OptionalTextSlots optional = {}) const;
    // The raw value; null or absent give nullptr.
    [[nodiscard]] const Json* value(std::string_view field) const;

private:
    std::string struct_name_;
    std::vector<std::pair<std::string, const Json*>> fields_;
};

}  // namespace tarnel::util
