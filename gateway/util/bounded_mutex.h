// A mutex whose waiters can give up at a deadline, and which passes from
// holder to waiter in the order the waiters came: a caller that lets go and
// at once asks again (a batch between two of its requests) queues behind
// those already waiting, so calls on one device take turns. Built on a plain
// mutex and a condition variable (not std::timed_mutex) so that
// ThreadSanitizer follows it. Meets the Lockable and TimedLockable
// requirements, so std::lock_guard and std::unique_lock work with it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace tarnel {

class BoundedMutex {
public:
    void lock() {
        std::unique_lock g(mu_);
        if (takeFree()) return;
        const std::uint64_t me = queue();
        handedOver_.wait(g, [&] { return granted_ == me; });
    }

    bool try_lock() {
        std::lock_guard g(mu_);
        return takeFree();
    }

    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
        std::unique_lock g(mu_);
        if (takeFree()) return true;
        const std::uint64_t me = queue();
        if (handedOver_.wait_until(g, deadline, [&] { return granted_ == me; })) return true;
        waiting_.erase(std::find(waiting_.begin(), waiting_.end(), me));
        return false;
    }

    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& limit) {
        return try_lock_until(std::chrono::steady_clock::now() + limit);
    }

    void unlock() {
        {
            std::lock_guard g(mu_);
            if (waiting_.empty()) {
                held_ = false;
                return;
            }
            // Held still: it passes straight to the first in line.
            granted_ = waiting_.front();
            waiting_.pop_front();
        }
        handedOver_.notify_all();
    }

private:
    // Takes the mutex when it is free and nobody is in line; expects mu_.
    bool takeFree() {
        if (held_ || !waiting_.empty()) return false;
        held_ = true;
        return true;
    }
    // Joins the line; expects mu_.
    std::uint64_t queue() {
        waiting_.push_back(++tickets_);
        return tickets_;
    }

    std::mutex mu_;
    std::condition_variable handedOver_;
    bool held_ = false;
    std::deque<std::uint64_t> waiting_;  // tickets in the order they came
    std::uint64_t tickets_ = 0;
    std::uint64_t granted_ = 0;  // the ticket the mutex was last handed to
};

}  // namespace tarnel
