#include "transport/read_watch.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "transport/fd_wait.h"
#include "transport/timer_service.h"

namespace tarnel::transport {

// Everything here is touched only on the service's thread, once started.
struct ReadWatch::State : std::enable_shared_from_this<ReadWatch::State> {
    State(std::shared_ptr<TimerService> s, int fd, OnReadable cb)
        : service(std::move(s)), descriptor(service->context(), fd), onReadable(std::move(cb)) {}

    void arm() {
        if (stopped) return;
        descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                              [self = shared_from_this()](const boost::system::error_code& ec) {
                                  self->ready(ec);
                              });
    }

    void ready(const boost::system::error_code& ec) {
        if (stopped || ec == boost::asio::error::operation_aborted) return;
        // A failed wait still lets the callback find out what happened
        // from its read.
        OnReadable cb = onReadable;  // the callback may end the watch
        bool more = cb(descriptor.native_handle());
        if (!more) finish();
        arm();
    }

    void finish() {
        stopped = true;
        onReadable = nullptr;
        boost::system::error_code ignored;
        descriptor.close(ignored);  // a pending wait completes as aborted
    }

    std::shared_ptr<TimerService> service;  // outlives the descriptor
    boost::asio::posix::stream_descriptor descriptor;
    OnReadable onReadable;
    bool stopped = false;
};

Error ReadWatch::start(std::shared_ptr<TimerService> service, int fd, OnReadable onReadable,
                       std::unique_ptr<ReadWatch>& out) {
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return Error::failure(std::string("watch socket: ") + errnoText(errno));
    auto state = std::make_shared<State>(std::move(service), dup, std::move(onReadable));
    // The owner holds the watch before its callback can first run.
    out.reset(new ReadWatch(state));
    boost::asio::post(state->service->context(), [state] { state->arm(); });
    return {};
}

void ReadWatch::stop() {
    std::shared_ptr<State> state;
    {
        std::lock_guard lock(mu_);
        state = std::move(state_);
    }
    if (!state) return;
    auto& io = state->service->context();
    if (io.get_executor().running_in_this_thread()) {
        state->finish();
        return;
    }
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    boost::asio::post(io, [state, &done] {
        state->finish();
        done.set_value();
    });
    finished.wait();
}

ReadWatch::~ReadWatch() { stop(); }

void shutdownSocket(int fd) {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace tarnel::transport
