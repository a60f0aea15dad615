// Waiting on a file descriptor until a deadline.
#pragma once

#include "transport/clock.h"

namespace tarnel::transport {

enum class WaitResult { Ready, TimedOut, Failed };

// Waits until `fd` is readable (or writable with `forWrite`), the deadline
// passes, or the wait fails (errno tells why). Interrupted waits resume.
WaitResult waitFd(int fd, bool forWrite, Deadline deadline);

// strerror of an errno value, for error texts.
const char* errnoText(int err);

}  // namespace tarnel::transport
