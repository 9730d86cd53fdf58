#pragma once
// The single error value of the native side and the form in which a failing command answers
// the page. The display texts are part of the interface: pages show them and job rows store them.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>

#include "util/json.hpp"

namespace tarnel {

struct UnknownWindow { std::string label; };
struct WindowUnavailable { std::string_view label; };
struct MessageTooLong { std::size_t len; std::size_t max; };
struct RuntimeError { std::string text; };
// An operation of the web-view shell failed; `message` is the shell's own text.
struct ShellError { std::string message; };
// A platform input/output error, propagated unchanged.
struct IoError { std::error_code code; std::string what; };

class AppError {
public:
    using Variant = std::variant<UnknownWindow, WindowUnavailable, MessageTooLong, RuntimeError,
                                 ShellError, IoError>;

    template <typename T>
        requires std::is_constructible_v<Variant, T&&>
    AppError(T&& value) : value_(std::forward<T>(value)) {}

    static AppError unknown_window(std::string label) { return UnknownWindow{std::move(label)}; }
    static AppError window_unavailable(std::string_view label) { return WindowUnavailable{label}; }
    static AppError message_too_long(std::size_t len, std::size_t max) { return MessageTooLong{len, max}; }
    static AppError runtime(std::string text) { return RuntimeError{std::move(text)}; }
    static AppError shell(std::string message) { return ShellError{std::move(message)}; }
    static AppError io(std::error_code code, std::string what = {}) { return IoError{code, std::move(what)}; }

    [[nodiscard]] std::string display() const;
    // Diagnostics only, never shown to users.
    [[nodiscard]] std::string debug() const;
    // The wrapped cause for Shell and Io; empty for the other variants.
    [[nodiscard]] std::string cause() const;
    [[nodiscard]] const Variant& value() const { return value_; }

    template <typename T> [[nodiscard]] bool is() const { return std::holds_alternative<T>(value_); }

private:
    Variant value_;
};

template <typename T = void>
using Result = std::expected<T, AppError>;

inline std::unexpected<AppError> fail(AppError error) { return std::unexpected(std::move(error)); }
inline std::unexpected<AppError> fail_runtime(std::string text) {
    return std::unexpected(AppError::runtime(std::move(text)));
}

// The only way a command reports failure to the page: a JSON string holding the display text.
[[nodiscard]] Json error_to_ipc(AppError error);

// "No such file or directory (os error 2)": the form in which OS errors appear in messages.
[[nodiscard]] std::string os_error_text(int errno_value);

}  // namespace tarnel
