#include "http/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <cerrno>

#include <fmt/format.h>

#include "core/client_presence.h"
#include "http/connection_io.h"
#include "http/debug_vars.h"
#include "util/log.h"

namespace tarnel::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Whether `authorization` is "Bearer <token>" (the scheme in any case), in
// time that does not depend on where the texts first differ.
bool bearerMatches(std::string_view authorization, std::string_view token) {
    constexpr std::string_view kScheme = "bearer ";
    if (authorization.size() < kScheme.size() || !beast::iequals(authorization.substr(0, kScheme.size()), kScheme))
        return false;
    const std::string_view given = authorization.substr(kScheme.size());
    // Every byte of the longer text is looked at, whatever the others hold.
    const std::size_t n = std::max(given.size(), token.size());
    unsigned diff = given.size() == token.size() ? 0u : 1u;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        const unsigned char b = i < token.size() ? static_cast<unsigned char>(token[i]) : 0;
        diff |= static_cast<unsigned>(a ^ b);
    }
    return diff == 0;
}

// Whether the client has closed its end (or the connection broke); bytes
// it sent and nobody read yet do not count as closing.
bool peerHungUp(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The most room made ahead for a request body, whatever its announced length.
constexpr std::uint64_t kBodyReserve = 64 * 1024;

// The most a request's header block may hold.
constexpr std::size_t kHeaderLimit = 1 << 20;

// How long a refused client may take to close before its socket is closed
// anyway, and how many refused clients may wait for that at once.
constexpr std::chrono::milliseconds kRefusedLinger{1000};
constexpr std::size_t kRefusedWaiting = 256;

// RFC 9110 5.6.2: the characters of a token.
bool isTokenChar(char c) {
    constexpr std::string_view kOther = "!#$%&'*+-.^_`|~";
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kOther.find(c) != std::string_view::npos;
}

// Whether the request's body framing is one this server reads without
// doubt (RFC 9112 6.1, 6.3): no Transfer-Encoding, or on HTTP/1.1 the
// single coding "chunked" and no Content-Length. Anything else could be
// framed differently by another reader on the way, and what one of them
// takes for a body another would take for the next request.
bool framingAccepted(const bhttp::request_header<>& head) {
    if (head.find(bhttp::field::transfer_encoding) == head.end()) return true;
    if (head.version() < 11 || head.find(bhttp::field::content_length) != head.end()) return false;
    // The field lines' comma-separated elements, empty ones skipped; a
    // coding with parameters or anything else than a token is not taken.
    std::size_t codings = 0;
    bool chunked = false;
    const auto [first, last] = head.equal_range(bhttp::field::transfer_encoding);
    for (auto it = first; it != last; ++it) {
        const std::string_view value = it->value();
        for (std::size_t start = 0; start <= value.size();) {
            const std::size_t end = std::min(value.find(',', start), value.size());
            std::string_view coding = value.substr(start, end - start);
            start = end + 1;
            while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
            while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
            if (coding.empty()) continue;
            if (!std::all_of(coding.begin(), coding.end(), isTokenChar)) return false;
            ++codings;
            chunked = beast::iequals(coding, "chunked");
        }
    }
    return codings == 1 && chunked;
}

// RFC 9112 3.2: an HTTP/1.1 request carries one Host, an HTTP/1.0 one at
// most one; its value is empty or a host with an optional port.
bool hostAccepted(const bhttp::request_header<>& head) {
    const auto hosts = head.count(bhttp::field::host);
    if (hosts > 1 || (hosts == 0 && head.version() >= 11)) return false;
    if (hosts == 0) return true;
    constexpr std::string_view kOther = "-._~%!$&'()*+,;=:[]";
    for (const char c : head[bhttp::field::host]) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && kOther.find(c) == std::string_view::npos) return false;
    }
    return true;
}

// Runs one of Beast's reads. Beast's field table holds no name or value
// past 64 KiB and throws on one, well below the header limit: that reads
// as the header limit too.
template <class Read>
void readGuarded(Read read, beast::error_code& ec) {
    try {
        read();
    } catch (const std::length_error&) {
        ec = bhttp::error::header_limit;
    }
}

// The client address a connection counts against: an IPv4 client reaching
// a dual-stack listener counts as its IPv4 address.
asio::ip::address clientAddress(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

// The connection as Beast's synchronous read stream, every read bounded
// by one deadline.
class DeadlineStream {
public:
    using executor_type = asio::any_io_executor;
    explicit DeadlineStream(ConnectionIo& io) : io_(io) {}
    void setDeadline(Clock::time_point deadline) { deadline_ = deadline; }

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
        const asio::mutable_buffer b = *asio::buffer_sequence_begin(buffers);
        if (b.size() == 0) return 0;
        return io_.readSome(b.data(), b.size(), deadline_, ec);
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        beast::error_code ec;
        const auto n = read_some(buffers, ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }

private:
    ConnectionIo& io_;
    Clock::time_point deadline_ = Clock::time_point::max();
};

// Writes the answer's status line, headers and body in one go. The head is
// laid out by hand: the answers are few and fixed in shape.
void send(ConnectionIo& io, unsigned version, bool keepAlive, bool head, const HttpAnswer& answer,
          Clock::time_point deadline, beast::error_code& ec) {
    std::string out;
    out.reserve(160 + (head ? 0 : answer.body.size()));
    out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    out.append(std::to_string(answer.status)).push_back(' ');
    const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(answer.status));
    out.append(reason.data(), reason.size());
    const bool ownType = std::any_of(answer.headers.begin(), answer.headers.end(),
                                     [](const auto& h) { return beast::iequals(h.first, "Content-Type"); });
    if (!ownType) out.append(answer.plainText ? "\r\nContent-Type: text/plain; charset=utf-8" : "\r\nContent-Type: application/json");
    if (answer.plainText) out.append("\r\nX-Content-Type-Options: nosniff");
    out.append("\r\nContent-Length: ").append(std::to_string(answer.body.size()));
    for (const auto& [name, value] : answer.headers) out.append("\r\n").append(name).append(": ").append(value);
    if (version == 10 && keepAlive) out.append("\r\nConnection: keep-alive");
    if (version != 10 && !keepAlive) out.append("\r\nConnection: close");
    out.append("\r\n\r\n");
    if (!head) out.append(answer.body);
    io.writeAll(out, deadline, ec);
}

}  // namespace

// One client connection as the acceptor sees it.
struct Connection {
    int fd = -1;
    asio::ip::address client;  // counted against this address's share
    bool busy = false;     // a request is being read, handled or answered
    bool evicted = false;  // closed by the acceptor to make room
    bool closing = false;  // its thread is closing the socket
    std::atomic<bool> done{false};
    std::thread thread;
    // Its places in the acceptor's lists, kept under the acceptor's lock.
    std::list<std::shared_ptr<Connection>>::iterator inAll;
    std::list<Connection*>::iterator inIdle;
    bool idleListed = false;
    bool counted = true;  // among the live connections under the cap
};

// The live client connections and their threads; finished threads are
// joined at the next accept.
class Connections {
public:
    Connections() = default;
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;
    // Only reached when the listener has failed and the last connection
    // thread lets go; the threads not yet joined are left to end alone.
    ~Connections() {
        for (auto& c : list_)
            if (c->thread.joinable()) c->thread.detach();
    }

    // Makes room for one more connection from `client` under `cap`, of
    // which the address may hold `share`: true when there is room, if need
    // be after closing the connection that has waited longest for its next
    // request (at the address's share, the longest waiting of its own);
    // false when every such connection has a request under way.
    bool makeRoom(std::size_t cap, std::size_t share, const asio::ip::address& client) {
        reapFinished();
        std::lock_guard lock(mu_);
        if (const auto held = perClient_.find(client); held != perClient_.end() && held->second >= share) {
            const auto own = std::find_if(idle_.begin(), idle_.end(), [&](const Connection* c) { return c->client == client; });
            if (own == idle_.end()) return false;
            // Its own place under the share is also one under the cap.
            evict(**own);
            return true;
        }
        if (live_ < cap) return true;
        if (idle_.empty()) return false;
        evict(*idle_.front());
        return true;
    }

    // Runs `work(connection)` on a thread of its own; false when no thread
    // could be started.
    template <class F>
    bool start(int fd, const asio::ip::address& client, F&& work) {
        auto conn = std::make_shared<Connection>();
        conn->fd = fd;
        conn->client = client;
        std::lock_guard lock(mu_);
        try {
            conn->thread = std::thread([this, conn, w = std::forward<F>(work)]() mutable {
                try {
                    w(*conn);
                } catch (...) {
                }
                finish(conn);
            });
        } catch (const std::system_error& e) {
            log::printf("HTTP connection refused: no thread: {}", e.what());
            return false;
        }
        ++live_;
        ++perClient_[client];
        listIdle(*conn);
        auto at = list_.insert(list_.end(), std::move(conn));
        (*at)->inAll = at;
        debugvars::gauge("http_connections").fetch_add(1);
        return true;
    }

    // A request starts arriving on `c`; false when the acceptor has closed
    // the connection meanwhile, or the server is stopping.
    bool beginRequest(Connection& c) {
        std::lock_guard lock(mu_);
        if (c.evicted || stopping_) return false;
        c.busy = true;
        unlistIdle(c);
        return true;
    }

    // No new request starts from now on; connections waiting for one are
    // closed, the others close after their answer.
    void stop() {
        std::lock_guard lock(mu_);
        stopping_ = true;
        for (auto& c : list_) {
            if (c->done.load() || c->busy || c->closing || c->evicted) continue;
            evict(*c);
        }
    }

    // Requests under way.
    std::size_t busy() {
        std::lock_guard lock(mu_);
        std::size_t n = 0;
        for (auto& c : list_)
            if (c->busy && !c->done.load()) ++n;
        return n;
    }
    void endRequest(Connection& c) {
        std::lock_guard lock(mu_);
        c.busy = false;
        listIdle(c);
    }
    void beginClose(Connection& c) {
        std::lock_guard lock(mu_);
        c.closing = true;
        retire(c);
    }

private:
    // Finished threads are joined outside the lock: one still on its way
    // out must not hold up the connections.
    void reapFinished() {
        std::vector<std::shared_ptr<Connection>> finished;
        {
            std::lock_guard lock(mu_);
            finished.swap(finished_);
        }
        for (auto& c : finished) c->thread.join();
        std::lock_guard lock(mu_);
        for (auto& c : finished) {
            list_.erase(c->inAll);
            debugvars::gauge("http_connections").fetch_sub(1);
        }
    }
    void finish(const std::shared_ptr<Connection>& c) {
        std::lock_guard lock(mu_);
        retire(*c);
        c->done.store(true);
        finished_.push_back(c);
    }
    // These expect mu_ held.
    // Closes a connection waiting for its next request. The descriptor
    // stays open until its own thread closes it, which it does only after
    // marking itself closing under this lock.
    void evict(Connection& c) {
        c.evicted = true;
        retire(c);
        ::shutdown(c.fd, SHUT_RDWR);
    }
    // Takes `c` off the live counts and the idle list: it is being closed.
    void retire(Connection& c) {
        if (c.counted) {
            --live_;
            if (const auto it = perClient_.find(c.client); it != perClient_.end() && --it->second == 0)
                perClient_.erase(it);
        }
        c.counted = false;
        unlistIdle(c);
    }
    void listIdle(Connection& c) {
        unlistIdle(c);
        c.inIdle = idle_.insert(idle_.end(), &c);
        c.idleListed = true;
    }
    void unlistIdle(Connection& c) {
        if (c.idleListed) idle_.erase(c.inIdle);
        c.idleListed = false;
    }
    std::mutex mu_;
    std::list<std::shared_ptr<Connection>> list_;          // every connection not yet joined
    std::list<Connection*> idle_;                         // waiting for a request, longest first
    std::vector<std::shared_ptr<Connection>> finished_;  // threads ended, to join
    std::size_t live_ = 0;                                // neither closing, evicted nor ended
    std::map<asio::ip::address, std::size_t> perClient_;  // live ones by client address
    bool stopping_ = false;
};

namespace {

// Serves one client connection until it closes, breaks, overruns a bound or
// is closed by the acceptor.
void serveConnection(const Server& server, Connections& connections, Connection& conn, int fd) {
    const Limits& limits = server.limits();
    beast::error_code ec;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::unique_ptr<ConnectionIo> io = server.tls() ? tlsConnection(fd, *server.tls()) : plainConnection(fd);
    // The TLS handshake is bounded like a request; one that fails or stalls
    // ends the connection quietly.
    if (!io->handshake(Clock::now() + limits.requestReadTimeout)) {
        connections.beginClose(conn);
        io->close(std::chrono::milliseconds(0));
        return;
    }
    DeadlineStream stream(*io);
    beast::flat_buffer buffer;
    bool linger = true;
    for (;;) {
        // Waiting for the next request: bytes already buffered belong to it.
        if (buffer.size() == 0) {
            const auto idleDeadline = limits.idleTimeout.count() > 0 ? Clock::now() + limits.idleTimeout
                                                                     : Clock::time_point::max();
            if (!io->buffered() && !waitFor(io->fd(), POLLIN, idleDeadline, ec)) break;
        }
        if (!connections.beginRequest(conn)) break;
        const auto started = Clock::now();
        const auto requestDeadline = started + limits.requestReadTimeout;
        stream.setDeadline(std::min(requestDeadline, started + limits.headerReadTimeout));
        bhttp::request_parser<bhttp::string_body> parser;
        parser.body_limit(limits.bodyLimit);
        parser.header_limit(kHeaderLimit);
        readGuarded([&] { bhttp::read_header(stream, buffer, parser, ec); }, ec);
        if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset) break;
        bool badRequest = false;
        if (!ec) {
            const auto& header = parser.get();
            // What follows a request the server cannot frame for sure is
            // never read as another request.
            badRequest = !framingAccepted(header) || !hostAccepted(header);
        }
        if (!ec && !badRequest) {
            stream.setDeadline(requestDeadline);
            // Room for the body up front, so it arrives in few reads; what
            // a client merely announces gets no more than kBodyReserve.
            if (const auto length = parser.content_length())
                buffer.reserve(buffer.size() + static_cast<std::size_t>(std::min<std::uint64_t>(*length, kBodyReserve)));
            auto expect = parser.get()[bhttp::field::expect];
            if (beast::iequals(expect, "100-continue")) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                io->writeAll(kContinue, Clock::now() + limits.requestReadTimeout, ec);
                if (ec) break;
            }
            readGuarded([&] { bhttp::read(stream, buffer, parser, ec); }, ec);
        }
        if (ec == asio::error::timed_out) {
            // Too slow a client gets no answer; nothing more is read from it.
            linger = false;
            break;
        }
        if (ec || badRequest) {
            HttpAnswer bad = ec == bhttp::error::body_limit     ? plainTextAnswer(413, kBodyTooLargeText)
                             : ec == bhttp::error::header_limit ? plainTextAnswer(431, kHeaderTooLargeText)
                                                                : plainTextAnswer(400, "Bad Request");
            connections.beginClose(conn);
            send(*io, 11, false, false, bad, Clock::now() + limits.requestReadTimeout, ec);
            break;
        }
        const auto& req = parser.get();
        const bool keepAlive = req.keep_alive();
        HttpAnswer answer;
        // Drivers ask this before they send to a device: a client that hung
        // up meanwhile gets nothing sent on its behalf.
        const int clientFd = io->fd();
        auto clientThere = [clientFd] { return !peerHungUp(clientFd); };
        ClientPresenceScope presence(clientThere);
        try {
            answer = server.dispatch(req.target(), req.method_string(), req.body(), req[bhttp::field::authorization]);
        } catch (const std::exception& e) {
            answer = plainTextAnswer(500, e.what());
        }
        // A connection's place under the caps is free once its last answer
        // is decided, and the answer is counted before it goes out: a client
        // holding it may connect again at once, and finds it in /metrics.
        if (!keepAlive) connections.beginClose(conn);
        if (server.observer()) {
            const auto target = req.target();
            server.observer()(target.substr(0, target.find('?')), answer.status, Clock::now() - started);
        }
        send(*io, req.version(), keepAlive, req.method() == bhttp::verb::head, answer,
             Clock::now() + limits.requestReadTimeout, ec);
        if (ec || !keepAlive) break;
        connections.endRequest(conn);
    }
    connections.beginClose(conn);
    io->close(std::chrono::milliseconds(linger ? 1000 : 0));
}

std::string lowerFirst(std::string s) {
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

}  // namespace

void Server::route(std::string path, RouteFunction function) {
    routes_.insert_or_assign(std::move(path), std::move(function));
}

Error Server::useTls(const std::string& certFile, const std::string& keyFile) {
    return loadTlsContext(certFile, keyFile, tls_);
}

void Server::requireBearerToken(std::string token, std::vector<std::string> open) {
    token_ = std::move(token);
    openPaths_ = std::move(open);
}

HttpAnswer Server::dispatch(std::string_view target, std::string_view method, std::string_view body,
                            std::string_view authorization) const {
    const auto path = target.substr(0, target.find('?'));
    if (!token_.empty() && std::find(openPaths_.begin(), openPaths_.end(), path) == openPaths_.end() &&
        !bearerMatches(authorization, token_)) {
        HttpAnswer a = plainTextAnswer(401, "Unauthorized");
        a.headers.emplace_back("WWW-Authenticate", "Bearer");
        return a;
    }
    auto it = routes_.find(path);
    if (it == routes_.end()) return plainTextAnswer(404, "404 page not found");
    return it->second(method, body);
}

Server::Server(Limits limits) : limits_(limits), connections_(std::make_shared<Connections>()) {}

Server::~Server() = default;

void Server::stop() {
    stopping_ = true;
    // Wakes the acceptor, which then finds stopping_ set.
    if (const int fd = listenerFd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    connections_->stop();
}

std::size_t Server::drain(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
        const std::size_t n = connections_->busy();
        if (n == 0 || Clock::now() >= until) return n;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Error Server::listenAndServe(const std::string& host, std::uint16_t port) {
    asio::io_context io;
    tcp::acceptor acceptor(io);
    const std::string where = fmt::format("listen tcp {}:{}: ", host.find(':') != std::string::npos ? "[" + host + "]" : host, port);
    beast::error_code ec;
    tcp::endpoint endpoint;
    if (host.empty()) {
        // All interfaces: a dual-stack IPv6 socket where the host has IPv6.
        endpoint = tcp::endpoint(tcp::v6(), port);
        acceptor.open(endpoint.protocol(), ec);
        if (ec) {
            endpoint = tcp::endpoint(tcp::v4(), port);
            acceptor.open(endpoint.protocol(), ec);
        } else {
            acceptor.set_option(asio::ip::v6_only(false), ec);
        }
    } else {
        const auto address = asio::ip::make_address(host, ec);
        if (ec) return Error::failure(where + "address: " + lowerFirst(ec.message()));
        endpoint = tcp::endpoint(address, port);
        acceptor.open(endpoint.protocol(), ec);
    }
    if (ec) return Error::failure(where + "socket: " + lowerFirst(ec.message()));
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) return Error::failure(where + "bind: " + lowerFirst(ec.message()));
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error::failure(where + "listen: " + lowerFirst(ec.message()));

    std::shared_ptr<Connections> connections = connections_;
    listenerFd_ = acceptor.native_handle();
    if (const auto bound = acceptor.local_endpoint(ec); !ec) port_ = bound.port();
    if (stopping_) return {};  // stopped before the listener was in place
    // Refused clients are closed on a thread of this server's own, which
    // ends when serving does.
    Closer refusedCloser(kRefusedWaiting, kRefusedLinger);
    auto backoff = std::chrono::milliseconds(5);
    for (;;) {
        tcp::socket socket(io);
        acceptor.accept(socket, ec);
        if (stopping_) {
            listenerFd_ = -1;
            return {};
        }
        if (ec) {
            // Running out of descriptors and similar are passing troubles:
            // wait and accept again, as long as the listener is open.
            if (!acceptor.is_open()) {
                listenerFd_ = -1;
                return Error::failure("accept tcp: " + lowerFirst(ec.message()));
            }
            std::this_thread::sleep_for(backoff);
            backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
            continue;
        }
        backoff = std::chrono::milliseconds(5);
        const auto peer = socket.remote_endpoint(ec);
        if (ec) continue;  // gone already
        const asio::ip::address client = clientAddress(peer.address());
        // From here the descriptor is ours: the connection's thread closes
        // it, or this thread when none could start.
        const int fd = socket.release(ec);
        if (ec) continue;
        if (connections->makeRoom(limits_.maxConnections, limits_.addressShare(), client) &&
            connections->start(fd, client,
                               [this, conns = connections, fd](Connection& c) { serveConnection(*this, *conns, c, fd); }))
            continue;
        std::unique_ptr<ConnectionIo> refused = plainConnection(fd);
        if (tls_) {
            // Over TLS there is no answer without a handshake.
            refused->close(std::chrono::milliseconds(0));
            continue;
        }
        // A fresh socket has room for this short answer, and a client that
        // somehow has none is not waited for; nor is the client's close,
        // which the closer awaits.
        beast::error_code wec;
        send(*refused, 11, false, false, plainTextAnswer(503, kTooManyConnectionsText), Clock::now(), wec);
        refusedCloser.take(refused->release());
    }
}

}  // namespace tarnel::http
