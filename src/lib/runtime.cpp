/*
 * Keeps command tasks and blocking work on separate thread pools.
 */
#include "lib/runtime.hpp"

#include <algorithm>
#include <thread>

namespace tarnel::lib {

Runtime::Runtime(std::size_t task_threads, std::size_t blocking_threads)
    : tasks_(task_threads), blocking_(blocking_threads) {}

Runtime::~Runtime() {
    // Both stop before either join: queued work is dropped, and only handlers already running are
    // waited for.
    tasks_.stop();
    blocking_.stop();
    tasks_.join();
    blocking_.join();
}

void Runtime::spawn(std::function<void()> task) { asio::post(tasks_, std::move(task)); }

std::unique_ptr<Runtime> make_runtime() {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::make_unique<Runtime>(std::max<std::size_t>(4, cores), 64);
}

}  // namespace tarnel::lib
