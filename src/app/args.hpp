/*
 * Command bodies read their arguments through required_arg or optional_arg, which find the key and
 * leave type and range checks to convert_arg. Each refusal travels as the error side of a
 * std::expected holding a JSON string, so a body can return it unchanged as its own outcome. The
 * macro at the end does that early return, and answer() turns the body's final Result into the
 * same outcome type.
 */
#pragma once
// Reading command arguments and state with the shell's own refusal texts, and turning results
// into command answers.
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "app/command.hpp"
#include "util/error.hpp"
#include "util/json_repeated_key.hpp"

namespace tarnel::app {

using ArgResult = std::unexpected<Json>;

// "a string", "integer `5`", "null", as the shell names JSON values in its refusals.
[[nodiscard]] std::string describe_json_value(const Json& value);

[[nodiscard]] inline Json invalid_args(const CommandContext& call, std::string_view key,
                                                 std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, call.command, reason);
}

// The refusal of a call whose arguments give a key twice in one object, at any depth: it names
// the argument that holds it.
[[nodiscard]] Json repeated_key_refusal(const CommandContext& call, const util::RepeatedKey& repeated);

// T picks the branch at compile time, and nothing is coerced: the text "5" is not accepted as a
// number. The bool branch must stay ahead of the integral one, because std::is_integral_v<bool> is
// true.
template <typename T>
[[nodiscard]] std::expected<T, Json> convert_arg(const CommandContext& call, std::string_view key,
                                                           const Json& value) {
    auto wrong = [&](std::string_view expected) {
        return std::unexpected(invalid_args(
            call, key, fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected)));
    };
    if constexpr (std::is_same_v<T, std::string>) {
        if (!value.is_string()) return wrong("a string");
        return value.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean()) return wrong("a boolean");
        return value.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        // is_number_integer() holds for signed and unsigned storage but not for floats, so 5.0 is
        // refused even though its value is whole.
        if (!value.is_number_integer()) return wrong(fmt::format("{}", std::is_signed_v<T> ? "an integer" : "an unsigned integer"));
        if (value.is_number_unsigned()) {
            auto v = value.get<std::uint64_t>();
            // Compared in 64 bits before narrowing: for a 32-bit int, 3000000000 exceeds
            // 2147483647 and is refused instead of wrapping in the cast.
            if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return std::unexpected(invalid_args(call, key, fmt::format("invalid value: integer `{}`, out of range", v)));
            return static_cast<T>(v);
        }
        auto v = value.get<std::int64_t>();
        // For an unsigned T the minimum is 0, so -1 stops here. The v > 0 test keeps a negative
        // value from being cast to a huge unsigned number and failing the upper bound.
        if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
            return std::unexpected(invalid_args(call, key, fmt::format("invalid value: integer `{}`, out of range", v)));
        return static_cast<T>(v);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        if (!value.is_array()) return wrong("a sequence");
        std::vector<std::string> texts;
        texts.reserve(value.size());
        for (const auto& item : value) {
            // One item of the wrong type refuses the whole list; the message describes that item
            // but not its position.
            if (!item.is_string())
                return std::unexpected(invalid_args(
                    call, key, fmt::format("invalid type: {}, expected a string", describe_json_value(item))));
            texts.push_back(item.get<std::string>());
        }
        return texts;
    } else if constexpr (std::is_same_v<T, Json>) {
        if (!value.is_object()) return wrong("a map");
        return value;
    } else {
        // The condition depends on T, so it fails only when this branch is instantiated for an
        // unsupported type.
        static_assert(sizeof(T) == 0, "unsupported argument type");
    }
}

// Only an absent key counts as missing. An explicit null is found and goes on to convert_arg,
// which refuses it as an invalid type.
template <typename T>
[[nodiscard]] std::expected<T, Json> required_arg(const CommandContext& call, std::string_view key) {
    auto it = call.args.find(key);
    if (it == call.args.end())
        return std::unexpected(invalid_args(call, key, fmt::format("command {} missing required key {}", call.command, key)));
    return convert_arg<T>(call, key, *it);
}

template <typename T>
[[nodiscard]] std::expected<std::optional<T>, Json> optional_arg(const CommandContext& call,
                                                                         std::string_view key) {
    auto it = call.args.find(key);
    // Absent and null both mean "not given". A present value of the wrong type is still refused,
    // not treated as empty.
    if (it == call.args.end() || it->is_null()) return std::optional<T>{};
    auto value = convert_arg<T>(call, key, *it);
    if (!value) return std::unexpected(value.error());
    return std::optional<T>(std::move(*value));
}

template <typename T>
[[nodiscard]] std::expected<std::shared_ptr<T>, Json> required_state(const CommandContext& call,
                                                                             const std::shared_ptr<T>& state,
                                                                             std::string_view name) {
    if (!state)
        return std::unexpected(Json(fmt::format(
            "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
            name, call.command)));
    // Returns a copy of the pointer, so the command shares ownership and the object outlives the
    // call even if the application state drops it.
    return state;
}

// A command result as its answer: the value, or the error form of an AppError.
template <typename T>
[[nodiscard]] CommandOutcome answer(Result<T> result) {
    // Success and rejection are both Json, so std::unexpected is what marks this one as a
    // rejection.
    if (!result) return std::unexpected(error_to_ipc(std::move(result.error())));
    // A void result has no value to convert, so success is answered with JSON null.
    if constexpr (std::is_void_v<T>) return Json(nullptr);
    else return Json(std::move(*result));
}

}  // namespace tarnel::app

// Binds `name` to the value of an argument read, or answers the call with its refusal.
#define TARNEL_ARG(name, expr)                                   \
    auto name##_read = (expr);                                   \
    if (!name##_read) return std::unexpected(name##_read.error()); \
    auto& name = *name##_read
