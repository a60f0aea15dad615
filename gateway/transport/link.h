// A stream shared by one client, with idle closing: after each exchange a
// timer on the process-wide timer service closes the stream once it has not
// been used for the idle time, and the next exchange opens it again without
// its user noticing. Exchanges on one link run one at a time. A protocol
// that needs a handshake on every new connection gives the link a greeting:
// it runs right after each (re)open, under the link's lock, and when it
// fails the stream is closed and the open or exchange fails with its error.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "transport/function_ref.h"
#include "transport/stream.h"
#include "util/error.h"

namespace tarnel::transport {

class TimerService;

class Link : public std::enable_shared_from_this<Link> {
public:
    // Runs on a freshly opened stream; sets its own deadlines.
    using Greeting = std::function<Error(Stream&)>;

    // `openTimeout` bounds each (re)open; `idle` is the idle time;
    // `greeting`, if set, runs after every open.
    static std::shared_ptr<Link> make(std::unique_ptr<Stream> stream, std::chrono::nanoseconds openTimeout,
                                      std::chrono::nanoseconds idle, Greeting greeting = {});
    ~Link();

    // Opens the stream now (closing it first if it was open).
    Error open();
    // Closes the stream if open; reports the close's own result.
    Error close();
    bool isOpen() const;

    // Runs `exchange` on the stream under the link's lock, opening the
    // stream first if it is closed. The idle time counts from its end.
    Error exchange(FunctionRef<Error(Stream&)> exchange);

    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

private:
    struct Idle;
    Link(std::unique_ptr<Stream> stream, std::chrono::nanoseconds openTimeout, std::chrono::nanoseconds idle,
         Greeting greeting);
    Error openStream();                // expects ioMu_ held
    void touch();                      // expects ioMu_ held
    void arm(Clock::time_point due);   // expects the timer's lock held
    void onTimer();                    // on the timer thread

    mutable std::mutex ioMu_;  // held across open and each exchange
    std::unique_ptr<Stream> stream_;
    std::chrono::nanoseconds openTimeout_;
    std::chrono::nanoseconds idle_;
    Greeting greeting_;
    std::unique_ptr<Idle> timer_;  // its own lock; never held across I/O
};

}  // namespace tarnel::transport
