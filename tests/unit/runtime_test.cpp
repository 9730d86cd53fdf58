/*
 * Runs a growing worker pool and the task runtime on real threads and checks that waiting work
 * does not hold up other work. Promises and futures fix the order of events, while pool size is
 * polled until it settles. The time limits are long because they only bound a failing run; a
 * passing one goes on as soon as the awaited event happens.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/runtime.hpp"

namespace tarnel::platform {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& condition, std::chrono::seconds within = 20s) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(WorkerPool, AWorkerWaitingForOtherWorkGivesItsPlaceToTheNextTask) {
    // One place only: without parking, the second task would wait behind the first for ever.
    WorkerPool pool(1, 10s);
    std::promise<void> second_ran;
    std::promise<bool> first_done;
    pool.post([&] {
        auto waited = second_ran.get_future();
        // The guard lives until the lambda returns, so it covers both the post below and the wait
        // for its result.
        WorkerPool::Parked parked;
        pool.post([&] { second_ran.set_value(); });
        first_done.set_value(waited.wait_for(20s) == std::future_status::ready);
    });
    auto done = first_done.get_future();
    // Longer than the 20 s wait inside the task, so a second task that never ran shows up as false
    // below rather than as a timeout here.
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(done.get());
}

TEST(WorkerPool, GrowsWithTheWorkUpToItsCapAndEndsIdleThreads) {
    WorkerPool pool(4, 100ms);
    std::atomic<int> running{0}, most{0}, finished{0};
    std::atomic<bool> release{false};
    // Twice the cap: four tasks fill the pool and spin until release is set, and the other four
    // can only start after that.
    for (int i = 0; i < 8; ++i)
        pool.post([&] {
            most = std::max(most.load(), ++running);
            while (!release) std::this_thread::sleep_for(1ms);
            --running;
            ++finished;
        });
    ASSERT_TRUE(eventually([&] { return running == 4; }));
    EXPECT_EQ(pool.thread_count(), 4u);
    release = true;
    ASSERT_TRUE(eventually([&] { return finished == 8; }));
    EXPECT_EQ(most, 4);
    EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; })) << "idle threads end";
    // And start again for new work.
    std::promise<void> ran;
    pool.post([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(20s), std::future_status::ready);
}

TEST(Runtime, ATaskWaitingForBlockingWorkDoesNotHoldBackOtherTasks) {
    Runtime runtime(1, 4);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> waiting_task_done;
    runtime.spawn([&] {
        auto work = runtime.spawn_blocking([released] { released.wait(); return 1; });
        EXPECT_EQ(runtime.await(work), 1);
        waiting_task_done.set_value();
    });
    std::promise<void> control;
    runtime.spawn([&] { control.set_value(); });
    // The blocking work cannot end before release is set below, so control has to come through
    // while that work is outstanding.
    EXPECT_EQ(control.get_future().wait_for(20s), std::future_status::ready);
    release.set_value();
    EXPECT_EQ(waiting_task_done.get_future().wait_for(20s), std::future_status::ready);
}

}  // namespace
}  // namespace tarnel::platform
