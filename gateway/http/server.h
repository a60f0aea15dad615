// HTTP/1.1 server: one thread per client connection (requests on one
// keep-alive connection in order, connections concurrent), an exact-path
// route table.
//
// Bounds, all from Limits:
// - request bodies past bodyLimit answer 413 and the connection closes;
// - a header block larger than the parser takes answers 431, a framing the
//   server cannot be sure of (a Transfer-Encoding other than chunked, or one
//   with Content-Length) or an HTTP/1.1 request without Host answers 400;
//   either way the connection closes;
// - one request, from its first byte to the end of its body, must arrive
//   within requestReadTimeout, and its header block within
//   headerReadTimeout, or the connection is dropped without answer;
// - an answer (or the rest of one) the client does not take within
//   requestReadTimeout drops the connection, so a client that sends and
//   never reads cannot hold a thread;
// - a keep-alive connection waiting for its next request is dropped after
//   idleTimeout (zero: never);
// - at most maxConnections client connections, and at most addressShare()
//   of them from one client address. When a new one arrives at the cap, the
//   connection that has waited longest for its next request is closed to
//   make room (at its address's share, the longest waiting of that
//   address); when every such connection has a request under way (or no
//   thread can be started) the newcomer gets 503 and is closed. The acceptor
//   never waits on a refused client.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>
#include <string_view>

#include "api/answer.h"
#include "util/error.h"

namespace tarnel::http {

// What a route runs for one request: its method and body in, the answer out.
using RouteFunction = std::function<HttpAnswer(std::string_view method, std::string_view body)>;

struct Limits {
    std::uint64_t bodyLimit = 1u << 20;
    std::chrono::milliseconds requestReadTimeout{60'000};
    // From a request's first byte to the end of its header block.
    std::chrono::milliseconds headerReadTimeout{10'000};
    std::chrono::milliseconds idleTimeout{0};
    std::size_t maxConnections = 4096;
    // Connections one client address may hold; zero: a quarter of
    // maxConnections.
    std::size_t maxConnectionsPerAddress = 0;

    std::size_t addressShare() const {
        if (maxConnectionsPerAddress > 0) return maxConnectionsPerAddress;
        const std::size_t quarter = (maxConnections + 3) / 4;  // rounded up
        return quarter > 0 ? quarter : 1;
    }
};

// Plain-text answers of the bounds.
inline constexpr std::string_view kBodyTooLargeText = "Request body too large";
inline constexpr std::string_view kTooManyConnectionsText = "Too many connections";
inline constexpr std::string_view kHeaderTooLargeText = "Request Header Fields Too Large";

class Connections;
class TlsContext;

class Server {
public:
    explicit Server(Limits limits = {});
    ~Server();

    // Exact path (the query string is not part of it).
    void route(std::string path, RouteFunction function);

    // Binds `host` (a numeric address; empty for all interfaces) on `port`
    // and serves until the listener fails or stop() is called; returns the
    // listener's error, or success after stop(). Port 0 takes a free one,
    // which port() then tells.
    Error listenAndServe(const std::string& host, std::uint16_t port);
    // The port listened on; zero until the listener is in place.
    std::uint16_t port() const { return port_.load(); }

    // From any thread: stops accepting, closes the connections waiting for
    // their next request and lets the others end after their answer.
    void stop();
    // After stop(): waits until no request is under way, or `limit` passes;
    // the number of requests still under way.
    std::size_t drain(std::chrono::milliseconds limit);

    // Serves HTTPS with this certificate chain and key (PEM files) instead
    // of plain HTTP. Call before serving.
    Error useTls(const std::string& certFile, const std::string& keyFile);
    const TlsContext* tls() const { return tls_.get(); }

    // Called once per answered request, just before its answer goes out,
    // with its path, status and the time from its first byte until the
    // answer was ready. Set before serving.
    using Observer = std::function<void(std::string_view path, int status, std::chrono::nanoseconds took)>;
    void observe(Observer observer) { observer_ = std::move(observer); }
    const Observer& observer() const { return observer_; }

    // From then on every path but those in `open` needs the header
    // "Authorization: Bearer <token>"; other requests get 401 with
    // "WWW-Authenticate: Bearer". Call before serving.
    void requireBearerToken(std::string token, std::vector<std::string> open);

    // The answer for one request; what each connection thread calls.
    // `authorization` is the request's Authorization field.
    HttpAnswer dispatch(std::string_view target, std::string_view method, std::string_view body,
                        std::string_view authorization = {}) const;

    const Limits& limits() const { return limits_; }

private:
    Limits limits_;
    std::map<std::string, RouteFunction, std::less<>> routes_;
    Observer observer_;
    std::shared_ptr<TlsContext> tls_;
    std::string token_;                 // empty: no token needed
    std::vector<std::string> openPaths_;
    // Shared with the connection threads, which may outlive the server.
    std::shared_ptr<Connections> connections_;
    std::atomic<int> listenerFd_{-1};
    std::atomic<std::uint16_t> port_{0};
    std::atomic<bool> stopping_{false};
};

}  // namespace tarnel::http
