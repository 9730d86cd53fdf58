#pragma once
// Runs a command's blocking work on the runtime's blocking pool and waits for it without holding
// a task worker's place; a task that never completes answers with the command's own prefix and
// the failure's description.
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "app/app.hpp"
#include "util/error.hpp"

namespace tarnel::commands {

template <typename F>
[[nodiscard]] auto run_blocking(app::App& app, std::string_view failure_prefix, F&& work) -> std::invoke_result_t<F> {
    auto future = app.runtime.spawn_blocking(std::forward<F>(work));
    try {
        return app.runtime.await(future);
    } catch (const std::exception& e) {
        return fail_runtime(std::string(failure_prefix) + e.what());
    }
}

}  // namespace tarnel::commands
