#pragma once
// The task runtime: a pool for command tasks and a pool for blocking work (scans, child
// processes, chunk reads). Nothing waits for tasks at exit.
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace tarnel::lib {

class Runtime {
public:
    Runtime(std::size_t task_threads, std::size_t blocking_threads);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    void spawn(std::function<void()> task);

    template <typename F>
    auto spawn_blocking(F&& fn) -> std::future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
        auto result = task->get_future();
        asio::post(blocking_, [task] { (*task)(); });
        return result;
    }

    [[nodiscard]] asio::thread_pool& tasks() { return tasks_; }
    [[nodiscard]] asio::thread_pool& blocking() { return blocking_; }

private:
    asio::thread_pool tasks_;
    asio::thread_pool blocking_;
};

// Sizes for this machine: a task worker per processor (at least four) and a generous blocking pool.
[[nodiscard]] std::unique_ptr<Runtime> make_runtime();

}  // namespace tarnel::lib
