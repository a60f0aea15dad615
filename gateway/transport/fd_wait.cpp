/*
 * Waits on one descriptor with ppoll and words errno values for error texts. The time left is
 * worked out anew in each round, so signals do not lengthen the wait.
 */
#include "transport/fd_wait.h"

#include <cerrno>
#include <cstring>
#include <poll.h>

namespace tarnel::transport {

WaitResult waitFd(int fd, bool forWrite, Deadline deadline) {
    for (;;) {
        auto left = deadline - Clock::now();
        // A passed deadline still polls once with no waiting, so a descriptor that is already
        // ready is reported as Ready.
        if (left <= Clock::duration::zero()) left = Clock::duration::zero();
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        // 1.5 s is 1,500,000,000 ns and splits into 1 s and 500,000,000 ns.
        timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        pollfd p{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
        int r = ::ppoll(&p, 1, &ts, nullptr);
        if (r > 0) return WaitResult::Ready;  // errors and hang-ups show up in the following call
        if (r == 0) return WaitResult::TimedOut;
        if (errno != EINTR) return WaitResult::Failed;
    }
}

const char* errnoText(int err) {
    // strerror is not thread-safe; strerrordesc_np is (glibc 2.32).
    const char* d = ::strerrordesc_np(err);
    return d ? d : "unknown error";
}

}  // namespace tarnel::transport
