/*
 * Connects a non-blocking TCP socket to a host:port address and supplies the socket's own send and
 * drain steps. open splits the address, resolves the host and tries the results in list order,
 * with one deadline shared by the lookup and the attempts. The first connection that succeeds
 * becomes fd_; otherwise the caller gets the error of the last attempt.
 */
#include "transport/tcp_stream.h"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "transport/fd_wait.h"
#include "transport/host_lookup.h"

namespace tarnel::transport {

Error splitHostPort(const std::string& address, std::string& host, std::string& port) {
    auto bad = [&](const char* why) { return Error::failure(fmt::format("address {}: {}", address, why)); };
    // The last colon starts the port, so [::1]:502 gives [::1] and 502, while a bare ::1 leaves a
    // lone colon as the host and is refused below. host and port may already be overwritten when a
    // later check fails.
    std::size_t colon = address.rfind(':');
    if (colon == std::string::npos) return bad("missing port in address");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (!host.empty() && host.front() == '[') {
        if (host.back() != ']') return bad("missing ']' in address");
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return bad("too many colons in address");
    } else if (host.find_first_of("[]") != std::string::npos) {
        return bad("unexpected bracket in address");
    }
    // This must come before the digit test: an empty port has no non-digit either, and std::stoul
    // would throw on it. A service name such as http skips the range check and goes to the
    // resolver.
    if (port.empty()) return bad("missing port in address");
    // The resolver would take a number past 16 bits modulo 65536, which
    // reaches another port.
    if (port.find_first_not_of("0123456789") == std::string::npos &&
        (port.size() > 5 || std::stoul(port) > 65535))
        return bad("invalid port");
    return {};
}

TcpStream::TcpStream(std::string address) : address_(std::move(address)) {}

Error TcpStream::failure(const char* op, const std::string& reason) const {
    return Error::failure(fmt::format("{} tcp {}: {}", op, address_, reason));
}

Error TcpStream::open(Deadline deadline) {
    close();
    std::string host, port;
    if (Error err = splitHostPort(address_, host, port)) return err.wrap("dial tcp");
    // An empty host means this machine.
    if (host.empty()) host = "127.0.0.1";

    AddrInfoList list;
    if (Error err = lookupHost(host, port, deadline, list)) return failure("dial", err.text());

    Error last = failure("dial", "no address");
    for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last = failure("dial", fmt::format("socket: {}", errnoText(errno)));
            continue;
        }
        int err = 0;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                WaitResult w = waitFd(fd, true, deadline);
                if (w == WaitResult::TimedOut) {
                    ::close(fd);
                    last = failure("dial", "i/o timeout");
                    break;  // the time is spent
                }
                // Writability only says that the connect has ended, not that it worked. SO_ERROR
                // replaces EINPROGRESS in err with the outcome, and 0 means connected.
                socklen_t len = sizeof err;
                if (w == WaitResult::Failed) err = errno;
                else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            }
        }
        if (err != 0) {
            ::close(fd);
            last = failure("dial", fmt::format("connect: {}", errnoText(err)));
            continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The member is set only here, so the failure paths above close just their local
        // descriptor.
        fd_ = fd;
        return {};
    }
    return last;
}

ssize_t TcpStream::writeSome(const std::uint8_t* data, std::size_t size) {
    // MSG_NOSIGNAL makes a send on a broken connection fail with EPIPE instead of raising SIGPIPE,
    // which by default ends the process.
    return ::send(fd_, data, size, MSG_NOSIGNAL);
}

void TcpStream::discardInput() {
    if (fd_ < 0) return;
    std::uint8_t sink[512];
    // Stops when nothing is waiting (-1) and also at the end of the stream (0), which is not
    // reported here.
    while (::recv(fd_, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
}

}  // namespace tarnel::transport
