#include "http/connection_io.h"

#include <boost/asio/error.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>

#include "transport/fd_wait.h"

namespace tarnel::http {
namespace {

using boost::system::error_code;

error_code systemError(int err) { return error_code(err, boost::system::system_category()); }

class PlainConnection final : public ConnectionIo {
public:
    explicit PlainConnection(int fd) : ConnectionIo(fd) {}

    std::size_t readSome(void* data, std::size_t size, Clock::time_point deadline, error_code& ec) override {
        for (;;) {
            if (!waitFor(fd(), POLLIN, deadline, ec)) return 0;
            const ssize_t n = ::recv(fd(), data, size, MSG_DONTWAIT);
            if (n > 0) return static_cast<std::size_t>(n);
            if (n == 0) {
                ec = boost::asio::error::eof;
                return 0;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                ec = systemError(errno);
                return 0;
            }
        }
    }

    void writeAll(std::string_view data, Clock::time_point deadline, error_code& ec) override {
        while (!data.empty()) {
            const ssize_t n = ::send(fd(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) {
                data.remove_prefix(static_cast<std::size_t>(n));
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!waitFor(fd(), POLLOUT, deadline, ec)) return;
            } else if (errno != EINTR) {
                ec = systemError(errno);
                return;
            }
        }
    }
};

}  // namespace

class TlsContext {
public:
    explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
    ~TlsContext() { SSL_CTX_free(ctx_); }
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;
    SSL_CTX* get() const { return ctx_; }

private:
    SSL_CTX* ctx_;
};

namespace {

// OpenSSL's queued errors as one text; the queue is left empty.
std::string opensslErrors() {
    std::string out;
    while (const unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out.empty() ? "unknown error" : out;
}

class TlsConnection final : public ConnectionIo {
public:
    // `ssl` may be null when OpenSSL could not make one: the handshake fails.
    TlsConnection(int fd, SSL* ssl) : ConnectionIo(fd), ssl_(ssl) {}
    ~TlsConnection() override {
        if (ssl_) SSL_free(ssl_);
    }

    // Runs one OpenSSL call until it gets on, waiting for the socket as it
    // asks, up to `deadline`; its result, or -1 with ec set.
    template <class Call>
    int drive(Call call, Clock::time_point deadline, error_code& ec) {
        for (;;) {
            ERR_clear_error();
            const int r = call();
            if (r > 0) return r;
            switch (SSL_get_error(ssl_, r)) {
                case SSL_ERROR_WANT_READ:
                    if (!waitFor(fd(), POLLIN, deadline, ec)) return -1;
                    break;
                case SSL_ERROR_WANT_WRITE:
                    if (!waitFor(fd(), POLLOUT, deadline, ec)) return -1;
                    break;
                case SSL_ERROR_ZERO_RETURN:
                    ec = boost::asio::error::eof;
                    return -1;
                case SSL_ERROR_SYSCALL:
                    ec = errno != 0 ? systemError(errno) : error_code(boost::asio::error::eof);
                    return -1;
                default:
                    ec = boost::asio::error::connection_reset;
                    return -1;
            }
        }
    }

    bool handshake(Clock::time_point deadline) override {
        if (!ssl_) return false;
        error_code ec;
        return drive([this] { return SSL_accept(ssl_); }, deadline, ec) > 0;
    }

    bool buffered() const override { return SSL_pending(ssl_) > 0; }

    std::size_t readSome(void* data, std::size_t size, Clock::time_point deadline, error_code& ec) override {
        const int want = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
        const int n = drive([&] { return SSL_read(ssl_, data, want); }, deadline, ec);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }

    void writeAll(std::string_view data, Clock::time_point deadline, error_code& ec) override {
        while (!data.empty()) {
            const int want = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30));
            const int n = drive([&] { return SSL_write(ssl_, data.data(), want); }, deadline, ec);
            if (n <= 0) return;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }

protected:
    // Says goodbye in TLS too, without waiting for the client's answer.
    void endSending() override {
        if (!ssl_ || !SSL_is_init_finished(ssl_)) return;
        ERR_clear_error();
        (void)SSL_shutdown(ssl_);
    }

private:
    SSL* ssl_;
};

}  // namespace

bool waitFor(int fd, short events, Clock::time_point deadline, error_code& ec) {
    switch (transport::waitFd(fd, events == POLLOUT, deadline)) {
        case transport::WaitResult::Ready:
            return true;
        case transport::WaitResult::TimedOut:
            ec = boost::asio::error::timed_out;
            return false;
        case transport::WaitResult::Failed:
            break;
    }
    ec = systemError(errno);
    return false;
}

ConnectionIo::~ConnectionIo() {
    if (fd_ >= 0) ::close(fd_);
}

void ConnectionIo::close(std::chrono::milliseconds linger) {
    endSending();
    ::shutdown(fd_, SHUT_WR);
    const auto deadline = Clock::now() + linger;
    error_code ec;
    char scratch[4096];
    while (waitFor(fd_, POLLIN, deadline, ec) && ::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
    }
    ::close(fd_);
    fd_ = -1;
}

std::unique_ptr<ConnectionIo> plainConnection(int fd) { return std::make_unique<PlainConnection>(fd); }

Error loadTlsContext(const std::string& certFile, const std::string& keyFile, std::shared_ptr<TlsContext>& out) {
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return Error::failure("TLS: " + opensslErrors());
    auto context = std::make_shared<TlsContext>(ctx);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1)
        return Error::failure(fmt::format("TLS certificate {:?}: {}", certFile, opensslErrors()));
    if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        return Error::failure(fmt::format("TLS key {:?}: {}", keyFile, opensslErrors()));
    if (SSL_CTX_check_private_key(ctx) != 1)
        return Error::failure(fmt::format("TLS key {:?} does not belong to certificate {:?}", keyFile, certFile));
    out = std::move(context);
    return {};
}

std::unique_ptr<ConnectionIo> tlsConnection(int fd, const TlsContext& context) {
    // OpenSSL then answers "want read" or "want write" instead of blocking,
    // and every wait goes through a deadline.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    SSL* ssl = SSL_new(context.get());
    if (ssl && SSL_set_fd(ssl, fd) != 1) {
        SSL_free(ssl);
        ssl = nullptr;
    }
    return std::make_unique<TlsConnection>(fd, ssl);
}

}  // namespace tarnel::http
