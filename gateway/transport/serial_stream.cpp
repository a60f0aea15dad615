#include "transport/serial_stream.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <fmt/format.h>
#include <unistd.h>

#include "transport/fd_wait.h"

namespace tarnel::transport {

namespace {

// Pseudo-terminal slaves have the major numbers 136 to 143.
bool isPseudoTerminal(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    unsigned m = major(st.st_rdev);
    return m >= 136 && m <= 143;
}

}  // namespace

SerialStream::SerialStream(SerialConfig cfg) : cfg_(std::move(cfg)) {}

SerialStream::~SerialStream() { SerialStream::close(); }

Error SerialStream::failure(const char* op, const std::string& reason) const {
    return Error::failure(fmt::format("{} {}: {}", op, cfg_.device, reason));
}

Error SerialStream::open(Deadline) {
    close();
    // Settings first: a port is never touched with settings it cannot take.
    termios tio{};
    if (Error err = makeTermios(cfg_, tio)) return err;
    int fd = ::open(cfg_.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return failure("open", errnoText(errno));
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        int err = errno;
        // A pseudo-terminal has no line to carry parity or a character
        // size: some kernels keep it at 8 bits without parity and refuse
        // anything else; everything else still applies.
        if (err == EINVAL && isPseudoTerminal(fd)) {
            termios plain = tio;
            plain.c_cflag &= ~(PARENB | PARODD | CSIZE);
            plain.c_cflag |= CS8;
            plain.c_iflag &= ~INPCK;
            if (::tcsetattr(fd, TCSANOW, &plain) == 0) err = 0;
        }
        if (err != 0) {
            Error e = failure("configure", errnoText(err));
            ::close(fd);
            return e;
        }
    }
    // The port is ours alone while open: no other process may write into
    // our frames. The lock tells other programs that honour it; TIOCEXCL,
    // set only once the lock is ours, refuses further opens of the terminal.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ioctl(fd, TIOCEXCL) != 0) {
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return failure("lock", "port is in use by another process");
        return failure("lock", errnoText(err));
    }
    ::tcflush(fd, TCIOFLUSH);
    fd_ = fd;
    return {};
}

Error SerialStream::close() {
    // Open to others again once we let go.
    if (fd_ >= 0) ::ioctl(fd_, TIOCNXCL);
    return FdStream::close();
}

void SerialStream::discardInput() {
    if (fd_ >= 0) ::tcflush(fd_, TCIFLUSH);
}

}  // namespace tarnel::transport
