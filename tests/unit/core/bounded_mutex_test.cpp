// The device lock: waiters give up at their deadline, and the lock passes
// to waiters in the order they came, so a holder that lets go and asks again
// at once queues behind them.
#include "util/bounded_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tarnel {
namespace {

using namespace std::chrono_literals;

TEST(BoundedMutex, WaitersGetTheLockInTheOrderTheyCame) {
    BoundedMutex mu;
    std::mutex orderMu;
    std::vector<int> order;
    std::atomic<int> queued{0};
    mu.lock();
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&, i] {
            ++queued;
            ASSERT_TRUE(mu.try_lock_for(30s));
            {
                std::lock_guard g(orderMu);
                order.push_back(i);
            }
            mu.unlock();
        });
        // The next waiter starts once this one is surely in line.
        while (queued.load() <= i) std::this_thread::yield();
        std::this_thread::sleep_for(20ms);
    }
    // The holder lets go and at once asks again: it comes after all four.
    mu.unlock();
    mu.lock();
    {
        std::lock_guard g(orderMu);
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    }
    mu.unlock();
    for (auto& t : waiters) t.join();
}

TEST(BoundedMutex, AWaiterThatGaveUpLeavesTheLine) {
    BoundedMutex mu;
    mu.lock();
    EXPECT_FALSE(mu.try_lock());
    EXPECT_FALSE(mu.try_lock_until(std::chrono::steady_clock::now() + 10ms));
    mu.unlock();
    // Nobody is left in line: the lock is free for the next taker.
    EXPECT_TRUE(mu.try_lock());
    mu.unlock();
    EXPECT_TRUE(mu.try_lock_for(1ms));
    mu.unlock();
}

}  // namespace
}  // namespace tarnel
