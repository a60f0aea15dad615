#include "http/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "http/debug_vars.h"

namespace tarnel::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Request bodies are JSON records of a few hundred bytes; the limit only
// keeps a runaway client from exhausting memory.
constexpr std::uint64_t kBodyLimit = 64ull << 20;

// Writes the answer's status line, headers and body in one go. The head is
// laid out by hand: the answers are few and fixed in shape.
void send(tcp::socket& socket, unsigned version, bool keepAlive, bool head, const HttpAnswer& answer,
          beast::error_code& ec) {
    std::string out;
    out.reserve(160 + (head ? 0 : answer.body.size()));
    out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    out.append(std::to_string(answer.status)).push_back(' ');
    const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(answer.status));
    out.append(reason.data(), reason.size());
    out.append(answer.plainText ? "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff"
                                : "\r\nContent-Type: application/json");
    out.append("\r\nContent-Length: ").append(std::to_string(answer.body.size()));
    if (version == 10 && keepAlive) out.append("\r\nConnection: keep-alive");
    if (version != 10 && !keepAlive) out.append("\r\nConnection: close");
    out.append("\r\n\r\n");
    if (!head) out.append(answer.body);
    asio::write(socket, asio::buffer(out), ec);
}

// Serves one client connection until it closes or breaks.
void serveConnection(const Server& server, tcp::socket socket) {
    beast::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    beast::flat_buffer buffer;
    for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.body_limit(kBodyLimit);
        parser.header_limit(1 << 20);
        bhttp::read_header(socket, buffer, parser, ec);
        if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset) break;
        if (!ec) {
            const auto& header = parser.get();
            auto expect = header[bhttp::field::expect];
            if (beast::iequals(expect, "100-continue")) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                asio::write(socket, asio::buffer(kContinue.data(), kContinue.size()), ec);
                if (ec) break;
            }
            bhttp::read(socket, buffer, parser, ec);
        }
        if (ec) {
            HttpAnswer bad = plainTextAnswer(ec == bhttp::error::body_limit ? 413 : 400,
                                             ec == bhttp::error::body_limit ? "Request Entity Too Large" : "Bad Request");
            send(socket, 11, false, false, bad, ec);
            break;
        }
        const auto& req = parser.get();
        const bool keepAlive = req.keep_alive();
        HttpAnswer answer;
        try {
            answer = server.dispatch(req.target(), req.method_string(), req.body());
        } catch (const std::exception& e) {
            answer = plainTextAnswer(500, e.what());
        }
        send(socket, req.version(), keepAlive, req.method() == bhttp::verb::head, answer, ec);
        if (ec || !keepAlive) break;
    }
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
}

// Connection threads, joined once finished, so none is left unaccounted.
class ConnectionThreads {
public:
    ConnectionThreads() = default;
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;
    // Only reached when the listener has failed and the process is ending:
    // running connections are left to finish with it.
    ~ConnectionThreads() {
        for (auto& e : threads) e.thread.detach();
    }

    template <class F>
    void start(F&& work) {
        reapFinished();
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread t([done, w = std::forward<F>(work)]() mutable {
            try {
                w();
            } catch (...) {
            }
            done->store(true);
        });
        std::lock_guard lock(mu);
        threads.push_back({std::move(t), std::move(done)});
        debugvars::gauge("http_connections").fetch_add(1);
    }

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void reapFinished() {
        std::lock_guard lock(mu);
        for (auto it = threads.begin(); it != threads.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = threads.erase(it);
                debugvars::gauge("http_connections").fetch_sub(1);
            } else {
                ++it;
            }
        }
    }
    std::mutex mu;
    std::list<Entry> threads;
};

std::string lowerFirst(std::string s) {
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

}  // namespace

void Server::route(std::string path, Handler handler) { routes.insert_or_assign(std::move(path), std::move(handler)); }

HttpAnswer Server::dispatch(std::string_view target, std::string_view method, std::string_view body) const {
    const auto path = target.substr(0, target.find('?'));
    auto it = routes.find(path);
    if (it == routes.end()) return plainTextAnswer(404, "404 page not found");
    return it->second(method, body);
}

Error Server::listenAndServe(std::uint16_t port) {
    asio::io_context io;
    tcp::acceptor acceptor(io);
    const std::string where = "listen tcp :" + std::to_string(port) + ": ";
    beast::error_code ec;
    // All interfaces: a dual-stack IPv6 socket where the host has IPv6.
    tcp::endpoint endpoint(tcp::v6(), port);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) {
        endpoint = tcp::endpoint(tcp::v4(), port);
        acceptor.open(endpoint.protocol(), ec);
    } else {
        acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    if (ec) return Error::failure(where + "socket: " + lowerFirst(ec.message()));
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) return Error::failure(where + "bind: " + lowerFirst(ec.message()));
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error::failure(where + "listen: " + lowerFirst(ec.message()));

    ConnectionThreads threads;
    auto backoff = std::chrono::milliseconds(5);
    for (;;) {
        tcp::socket socket(io);
        acceptor.accept(socket, ec);
        if (ec) {
            // Running out of descriptors and similar are passing troubles:
            // wait and accept again, as long as the listener is open.
            if (!acceptor.is_open()) return Error::failure("accept tcp: " + lowerFirst(ec.message()));
            std::this_thread::sleep_for(backoff);
            backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
            continue;
        }
        backoff = std::chrono::milliseconds(5);
        threads.start([this, s = std::move(socket)]() mutable { serveConnection(*this, std::move(s)); });
    }
}

}  // namespace tarnel::http
