// A mutex whose waiters can give up at a deadline. Built on a plain mutex and
// a condition variable (not std::timed_mutex) so that ThreadSanitizer follows
// it. Meets the Lockable and TimedLockable requirements, so std::lock_guard
// and std::unique_lock work with it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarnel {

class BoundedMutex {
public:
    void lock() {
        std::unique_lock g(mu_);
        free_.wait(g, [this] { return !held_; });
        held_ = true;
    }

    bool try_lock() {
        std::lock_guard g(mu_);
        if (held_) return false;
        held_ = true;
        return true;
    }

    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
        std::unique_lock g(mu_);
        if (!free_.wait_until(g, deadline, [this] { return !held_; })) return false;
        held_ = true;
        return true;
    }

    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& limit) {
        return try_lock_until(std::chrono::steady_clock::now() + limit);
    }

    void unlock() {
        {
            std::lock_guard g(mu_);
            held_ = false;
        }
        free_.notify_one();
    }

private:
    std::mutex mu_;
    std::condition_variable free_;
    bool held_ = false;
};

}  // namespace tarnel
