/*
 * Keeps a stream open between exchanges and closes it after a time without use. open and exchange
 * run under ioMu_ and end in touch, which notes the time and arms the timer if none is running;
 * onTimer then closes the stream or waits again. Where both locks are needed, ioMu_ is taken
 * before the timer's lock.
 */
#include "transport/link.h"

#include <boost/asio/steady_timer.hpp>

#include "transport/timer_service.h"

namespace tarnel::transport {

struct Link::Idle {
    explicit Idle(std::shared_ptr<TimerService> s) : service(std::move(s)), timer(service->context()) {}
    std::shared_ptr<TimerService> service;  // outlives the timer
    std::mutex mu;                          // guards everything below
    boost::asio::steady_timer timer;
    bool armed = false;
    Clock::time_point lastUse{};
};

std::shared_ptr<Link> Link::make(std::unique_ptr<Stream> stream, std::chrono::nanoseconds openTimeout,
                                 std::chrono::nanoseconds idle, Greeting greeting) {
    // The constructor is private, which rules out make_shared; the shared owner is needed for
    // arm's weak_from_this.
    return std::shared_ptr<Link>(new Link(std::move(stream), openTimeout, idle, std::move(greeting)));
}

Link::Link(std::unique_ptr<Stream> stream, std::chrono::nanoseconds openTimeout, std::chrono::nanoseconds idle,
           Greeting greeting)
    : stream_(std::move(stream)),
      openTimeout_(openTimeout),
      idle_(idle),
      greeting_(std::move(greeting)),
      timer_(std::make_unique<Idle>(TimerService::shared())) {}

Link::~Link() {
    // The timer's destruction cancels its wait; the handler holds only a
    // weak reference and finds nothing.
    std::lock_guard lock(timer_->mu);
    timer_->timer.cancel();
}

Error Link::open() {
    std::lock_guard lock(ioMu_);
    // The result of this close is dropped, as a fresh connection is wanted either way.
    stream_->close();
    Error err = openStream();
    if (!err) touch();
    return err;
}

Error Link::openStream() {
    if (Error err = stream_->open(deadlineAfter(openTimeout_))) return err;
    if (greeting_) {
        if (Error err = greeting_(*stream_)) {
            stream_->close();
            return err;
        }
    }
    return {};
}

Error Link::close() {
    std::lock_guard lock(ioMu_);
    return stream_->close();
}

bool Link::isOpen() const {
    std::lock_guard lock(ioMu_);
    return stream_->isOpen();
}

Error Link::exchange(FunctionRef<Error(Stream&)> fn) {
    std::lock_guard lock(ioMu_);
    if (!stream_->isOpen()) {
        // When opening or greeting fails, fn is not run and the idle time is not renewed.
        if (Error err = openStream()) return err;
    }
    // An error from fn does not close the stream here; fn has the stream and can close it itself.
    Error err = fn(*stream_);
    touch();
    return err;
}

void Link::arm(Clock::time_point due) {
    timer_->armed = true;
    timer_->timer.expires_at(due);
    // A weak reference keeps a waiting timer from holding the link alive; an error code means the
    // wait was cancelled.
    timer_->timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->onTimer();
    });
}

// With an idle time of 20 s, a use at 0 s arms the timer for 20 s. A use at 15 s only moves
// lastUse; the timer fires at 20 s, finds 35 s due and waits again.
void Link::touch() {
    std::lock_guard lock(timer_->mu);
    timer_->lastUse = Clock::now();
    // A running timer looks at lastUse when it fires; one wait per idle
    // period, not one per exchange.
    if (!timer_->armed) arm(timer_->lastUse + idle_);
}

void Link::onTimer() {
    {
        std::lock_guard lock(timer_->mu);
        timer_->armed = false;
        Clock::time_point due = timer_->lastUse + idle_;
        if (Clock::now() < due) {
            arm(due);
            return;
        }
    }
    // Never wait for an exchange in progress: it re-arms the timer itself
    // when it ends.
    std::unique_lock io(ioMu_, std::try_to_lock);
    if (!io.owns_lock()) return;
    std::lock_guard lock(timer_->mu);
    // Checked again because an exchange may have run between the two locked sections; its touch
    // has then renewed lastUse and armed the timer.
    if (!timer_->armed && Clock::now() >= timer_->lastUse + idle_) stream_->close();
}

}  // namespace tarnel::transport
