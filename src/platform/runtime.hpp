#pragma once
// The task runtime: a pool for command tasks and a pool for blocking work (scans, child
// processes, chunk reads). Both grow with the work and shrink when it is done. Nothing waits for
// tasks at exit.
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include "platform/worker_pool.hpp"

namespace tarnel::platform {

class Runtime {
public:
    Runtime(std::size_t task_threads, std::size_t blocking_threads,
            std::chrono::milliseconds idle_exit = std::chrono::seconds(10));
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    void spawn(std::function<void()> task);

    template <typename F>
    auto spawn_blocking(F&& fn) -> std::future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
        auto result = task->get_future();
        blocking_.post([task] { (*task)(); });
        return result;
    }

    // The result of blocking work; a task worker that waits for it gives its place to other tasks,
    // so control commands answer whatever else waits.
    template <typename T>
    T await(std::future<T>& future) {
        WorkerPool::Parked parked;
        return future.get();
    }

    [[nodiscard]] WorkerPool& tasks() { return tasks_; }
    [[nodiscard]] WorkerPool& blocking() { return blocking_; }

private:
    // Destroyed first: dropping blocking work not yet started releases the tasks that wait for it.
    WorkerPool tasks_;
    WorkerPool blocking_;
};

// Sizes for this machine: a task worker per processor (at least four) and a blocking pool that
// grows to 64 on demand.
[[nodiscard]] std::unique_ptr<Runtime> make_runtime();

}  // namespace tarnel::platform
