// The process-wide timer service: one Asio io_context served by one thread.
// Idle closes (and later the keep-alive work of other clients) run here
// instead of on a thread per connection. Handlers must never block.
#pragma once

#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tarnel::transport {

class TimerService {
public:
    // The process's instance, started on first use and never stopped. Its
    // users hold a reference so that their timers never outlive it.
    static std::shared_ptr<TimerService> shared();

    boost::asio::io_context& context() { return io_; }

    TimerService();
    ~TimerService();  // must not run on the service's own thread
    TimerService(const TimerService&) = delete;
    TimerService& operator=(const TimerService&) = delete;

private:
    void run();

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace tarnel::transport
