#include "transport/timer_service.h"

#include <exception>

#include "util/log.h"

namespace tarnel::transport {

std::shared_ptr<TimerService> TimerService::shared() {
    // Started on first use and kept for the whole process: pooled drivers
    // are never torn down at exit, so their timers must never outlive it.
    static const auto* service = new std::shared_ptr<TimerService>(std::make_shared<TimerService>());
    return *service;
}

TimerService::TimerService() : work_(boost::asio::make_work_guard(io_)), thread_([this] { run(); }) {}

TimerService::~TimerService() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
}

void TimerService::run() {
    for (;;) {
        try {
            io_.run();
            return;
        } catch (const std::exception& e) {
            log::printf("timer service: handler failed: {}", e.what());
        } catch (...) {
            log::line("timer service: handler failed");
        }
    }
}

}  // namespace tarnel::transport
