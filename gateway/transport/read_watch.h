// A watch that runs a callback on the process-wide timer service each time a
// socket has something to read: a client that reads responses as they come
// without a thread of its own. The watch works on its own duplicate of the
// descriptor and closes that duplicate only on the service's thread, so a
// descriptor number is never closed while a read on it may be running, and
// the owner's close of its own descriptor never races the watch.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "util/error.h"

namespace tarnel::transport {

class TimerService;

class ReadWatch {
public:
    // Runs on the service's thread with the watch's duplicate of the
    // descriptor, which is non-blocking: read what is there, never wait.
    // Returning false ends the watch.
    using OnReadable = std::function<bool(int fd)>;

    // Starts watching `fd` (which stays the caller's).
    static Error start(std::shared_ptr<TimerService> service, int fd, OnReadable onReadable,
                       std::unique_ptr<ReadWatch>& out);

    // Ends the watch: once it returns the callback is not running and never
    // runs again, and the duplicate is closed. Called from the callback
    // itself it only ends the watch. Any thread may call it, more than once.
    // Never call it while holding a lock the callback takes.
    void stop();
    ~ReadWatch();  // stops

    ReadWatch(const ReadWatch&) = delete;
    ReadWatch& operator=(const ReadWatch&) = delete;

    struct State;

private:
    explicit ReadWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::mutex mu_;  // guards state_
    std::shared_ptr<State> state_;
};

// Shuts down both directions of a connected socket without closing the
// descriptor: the peer sees the end of the stream at once, and every read
// or write still waiting on it returns.
void shutdownSocket(int fd);

}  // namespace tarnel::transport
