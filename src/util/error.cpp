/*
 * Turns an AppError into text: for users, for diagnostics, or as the bare cause. The display and
 * debug forms visit the variant with one lambda per alternative, so adding an alternative without
 * its text stops the build, while cause() tests for the two wrapping kinds and would silently
 * return an empty string for a new one.
 */
#include "util/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace tarnel {

namespace {
// Merges several lambdas into one callable whose overloads std::visit picks from by alternative
// type.
template <class... Ts> struct overloaded : Ts... { using Ts::operator()...; };
}  // namespace

std::string AppError::display() const {
    return std::visit(overloaded{
        [](const UnknownWindow& e) { return "unknown window label: `" + e.label + "`"; },
        [](const WindowUnavailable& e) { return fmt::format("window `{}` is not available", e.label); },
        [](const MessageTooLong& e) { return fmt::format("message too long: {} bytes (max {})", e.len, e.max); },
        [](const RuntimeError& e) { return "runtime error: " + e.text; },
        [](const ShellError& e) { return "shell error: " + e.message; },
        [](const IoError& e) {
            // An IoError made from a code alone has no text of its own, so the system's wording
            // for the code stands in.
            return "io error: " + (e.what.empty() ? os_error_text(e.code.value()) : e.what);
        },
    }, value_);
}

std::string AppError::debug() const {
    return std::visit(overloaded{
        [](const UnknownWindow& e) { return fmt::format("UnknownWindow(\"{}\")", e.label); },
        [](const WindowUnavailable& e) { return fmt::format("WindowUnavailable(\"{}\")", e.label); },
        [](const MessageTooLong& e) { return fmt::format("MessageTooLong {{ len: {}, max: {} }}", e.len, e.max); },
        [](const RuntimeError& e) { return fmt::format("Runtime(\"{}\")", e.text); },
        [](const ShellError& e) { return fmt::format("Shell(\"{}\")", e.message); },
        [](const IoError& e) { return fmt::format("Io(code: {}, \"{}\")", e.code.value(), e.what); },
    }, value_);
}

std::string AppError::cause() const {
    if (auto* shell = std::get_if<ShellError>(&value_)) return shell->message;
    // Same fallback as in display(), but without the "io error: " prefix.
    if (auto* io = std::get_if<IoError>(&value_)) return io->what.empty() ? os_error_text(io->code.value()) : io->what;
    return {};
}

// Uses the display text, so debug() output does not reach the page.
Json error_to_ipc(AppError error) { return Json(error.display()); }

std::string os_error_text(int errno_value) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(errno_value, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", text, errno_value);
}

}  // namespace tarnel
