/*
 * Sets up the two worker pools and returns freed memory after each spawned task.
 */
#include "platform/runtime.hpp"

#include <algorithm>
#include <thread>

#include "util/memory.hpp"

namespace tarnel::platform {

Runtime::Runtime(std::size_t task_threads, std::size_t blocking_threads, std::chrono::milliseconds idle_exit)
    : tasks_(task_threads, idle_exit), blocking_(blocking_threads, idle_exit) {}

void Runtime::spawn(std::function<void()> task) {
    tasks_.post([task = std::move(task)] {
        task();
        util::return_freed_memory();
    });
}

std::unique_ptr<Runtime> make_runtime() {
    // hardware_concurrency may report 0, which becomes 1; 2 cores then give 4 task threads, and 16
    // give 16.
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::make_unique<Runtime>(std::max<std::size_t>(4, cores), 64);
}

}  // namespace tarnel::platform
