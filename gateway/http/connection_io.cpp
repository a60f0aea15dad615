/*
 * Moves bytes over accepted sockets, plain or through OpenSSL, with each wait bounded by a
 * deadline, and ends connections without cutting off the last reply. Both connection kinds try the
 * operation first and call waitFor only when the socket is not ready. A finished connection either
 * lingers in its own close, or gives up its descriptor through release, which Closer can then
 * drain on one background thread shared by many sockets. Closer's queue and stop flag are shared
 * under its mutex, and an eventfd wakes the thread when either changes.
 */
#include "http/connection_io.h"

#include <boost/asio/error.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <system_error>

#include "transport/fd_wait.h"

namespace tarnel::http {
namespace {

using boost::system::error_code;

error_code systemError(int err) { return error_code(err, boost::system::system_category()); }

class PlainConnection final : public ConnectionIo {
public:
    explicit PlainConnection(int fd) : ConnectionIo(fd) {}

    // Returns 0 only with ec set, for end of stream, timeout or failure. The size must be above
    // zero, since a recv of no bytes also returns 0 and would pass for the end.
    std::size_t readSome(void* data, std::size_t size, Clock::time_point deadline, error_code& ec) override {
        // Bytes already there are taken at once; the wait comes only when
        // there are none.
        for (bool wait = false;; wait = true) {
            if (wait && !waitFor(fd(), POLLIN, deadline, ec)) return 0;
            const ssize_t n = ::recv(fd(), data, size, MSG_DONTWAIT);
            if (n > 0) return static_cast<std::size_t>(n);
            if (n == 0) {
                ec = boost::asio::error::eof;
                return 0;
            }
            // An interrupted call goes round through the wait as well, so the deadline still
            // applies.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                ec = systemError(errno);
                return 0;
            }
        }
    }

    // Leaves ec untouched on success, so the caller passes it in clear. After an error part of the
    // data may already be sent.
    void writeAll(std::string_view data, Clock::time_point deadline, error_code& ec) override {
        while (!data.empty()) {
            // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that
            // would end the process.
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

// Owns one reference to the SSL_CTX; copying is barred so that it is freed once. SSL_new takes a
// reference of its own, so a connection may outlive this object.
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
    // Runs before the base destructor closes the descriptor; SSL_set_fd does not make the SSL its
    // owner.
    ~TlsConnection() override {
        if (ssl_) SSL_free(ssl_);
    }

    // Runs one OpenSSL call until it gets on, waiting for the socket as it
    // asks, up to `deadline`; its result, or -1 with ec set.
    template <class Call>
    int drive(Call call, Clock::time_point deadline, error_code& ec) {
        for (;;) {
            // SSL_get_error also looks at the thread's error queue, where a leftover entry would
            // make a plain "want read" look like a failure.
            ERR_clear_error();
            const int r = call();
            if (r > 0) return r;
            // Either direction can be wanted by any call: a read may have to send handshake data
            // first, and a write may have to receive some.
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

    // Bytes already decrypted inside OpenSSL no longer make the socket readable, so polling it
    // alone would miss them.
    bool buffered() const override { return SSL_pending(ssl_) > 0; }

    std::size_t readSome(void* data, std::size_t size, Clock::time_point deadline, error_code& ec) override {
        // OpenSSL takes an int length; the cap keeps the cast in range, so a 3 GiB buffer is
        // offered as 1 GiB.
        const int want = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
        const int n = drive([&] { return SSL_read(ssl_, data, want); }, deadline, ec);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }

    void writeAll(std::string_view data, Clock::time_point deadline, error_code& ec) override {
        while (!data.empty()) {
            const int want = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30));
            // Pointer and length stay the same until drive returns, as OpenSSL requires when a
            // write is retried.
            const int n = drive([&] { return SSL_write(ssl_, data.data(), want); }, deadline, ec);
            if (n <= 0) return;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }

protected:
    // Says goodbye in TLS too, without waiting for the client's answer.
    void endSending() override {
        // SSL_shutdown is an error while the handshake is unfinished.
        if (!ssl_ || !SSL_is_init_finished(ssl_)) return;
        ERR_clear_error();
        (void)SSL_shutdown(ssl_);
    }

private:
    SSL* ssl_;
};

}  // namespace

// Writes ec only on failure. Anything other than exactly POLLOUT is waited for as readability.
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

// Sending ends first, so the client sees the end of the reply, and its input is then drained until
// it closes, fails or the linger runs out. Closing with unread input would make TCP send a reset,
// which can destroy a reply the client has not read yet.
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

// Ownership passes to the caller; the -1 left behind keeps the destructor from closing the
// descriptor.
int ConnectionIo::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

std::unique_ptr<ConnectionIo> plainConnection(int fd) { return std::make_unique<PlainConnection>(fd); }

namespace {

// Reads and drops what has arrived on `fd`; false once the client has
// closed its side or the socket has failed, true while it may send more.
bool dropArrived(int fd) {
    char scratch[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

}  // namespace

Closer::Closer(std::size_t capacity, std::chrono::milliseconds linger) : capacity_(capacity), linger_(linger) {
    // take checks the size against the capacity before adding, so its push_back never allocates.
    waiting_.reserve(capacity_);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

// Starts the thread on first need. take calls it with mu_ held, so the new thread cannot look at
// the queue before the first entry is in it. If no thread can be made, the answer is false and a
// later take tries again.
bool Closer::started() {
    if (thread_.joinable()) return true;
    if (wake_ < 0) return false;
    try {
        thread_ = std::thread([this] {
            try {
                run();
            } catch (...) {
                // Only the poll list's first allocation can fail; then
                // every connection is closed straight away.
                std::lock_guard lock(mu_);
                stopping_ = true;
            }
        });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

Closer::~Closer() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    // The flag is set before the wake, so the woken thread sees it. The join comes outside the
    // lock because run needs mu_ to read the flag.
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        thread_.join();
    }
    for (const Waiting& w : waiting_) ::close(w.fd);
    if (wake_ >= 0) ::close(wake_);
}

// Owns fd from here on, whichever way it goes: queued for the thread or closed before returning.
void Closer::take(int fd) {
    ::shutdown(fd, SHUT_WR);
    bool queued = false;
    {
        std::lock_guard lock(mu_);
        // started comes last, so a full or stopping queue never creates a thread.
        if (!stopping_ && waiting_.size() < capacity_ && started()) {
            waiting_.push_back({fd, Clock::now() + linger_});
            queued = true;
        }
    }
    if (queued) {
        // The eventfd keeps its count until read, so a wake that falls between two polls is not
        // lost.
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        return;
    }
    // No room to wait: what has arrived is dropped, so that the close
    // resets nothing unless the client sends more.
    (void)dropArrived(fd);
    ::close(fd);
}

std::size_t Closer::waiting() const {
    std::lock_guard lock(mu_);
    return waiting_.size();
}

void Closer::run() {
    std::vector<pollfd> polled;
    // Room for the wake descriptor and a full queue, so refilling the list in the loop never
    // allocates.
    polled.reserve(capacity_ + 1);
    for (;;) {
        int timeout = -1;
        {
            std::lock_guard lock(mu_);
            if (stopping_) return;
            polled.assign(1, pollfd{wake_, POLLIN, 0});
            for (const Waiting& w : waiting_) polled.push_back(pollfd{w.fd, POLLIN, 0});
            if (!waiting_.empty()) {
                // All wait the same linger: the first taken is the first due.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(waiting_.front().until - Clock::now());
                // Rounding up makes 0.4 ms left a 1 ms sleep instead of a busy loop; an overdue
                // entry, say -5, becomes 0. The upper cap keeps the value within int, and waking
                // early just goes round again.
                timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1'000'000));
            }
        }
        if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) {
            // Nothing sensible to wait on: let the deadlines decide.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (polled[0].revents != 0) {
            // Reading resets the count; otherwise the next poll would return at once.
            std::uint64_t count = 0;
            (void)!::read(wake_, &count, sizeof count);
        }
        const auto now = Clock::now();
        std::lock_guard lock(mu_);
        // Only this thread removes entries: the first polled.size() - 1 are
        // those just polled, in the same order; later ones came meanwhile.
        std::size_t kept = 0;
        // Compacts in place, keeping the order the timeout relies on: if B of A, B, C is done, C
        // moves to index 1 and kept ends at 2. Entry i was polled at i + 1, behind the wake
        // descriptor.
        for (std::size_t i = 0; i < waiting_.size(); ++i) {
            const Waiting w = waiting_[i];
            // Once the linger is over the socket is closed even if the client is still sending.
            bool open = w.until > now;
            if (open && i + 1 < polled.size() && polled[i + 1].revents != 0) open = dropArrived(w.fd);
            if (open) {
                waiting_[kept++] = w;
            } else {
                ::close(w.fd);
            }
        }
        waiting_.resize(kept);
    }
}

Error loadTlsContext(const std::string& certFile, const std::string& keyFile, std::shared_ptr<TlsContext>& out) {
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return Error::failure("TLS: " + opensslErrors());
    // Takes ownership before the steps that can fail, so each early return frees ctx, and out
    // changes only on success.
    auto context = std::make_shared<TlsContext>(ctx);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Partial writes let SSL_write report progress after part of the data, which writeAll then
    // skips over.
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
    // Even without an SSL the connection owns fd and closes it; only its handshake reports the
    // failure.
    if (ssl && SSL_set_fd(ssl, fd) != 1) {
        SSL_free(ssl);
        ssl = nullptr;
    }
    return std::make_unique<TlsConnection>(fd, ssl);
}

}  // namespace tarnel::http
