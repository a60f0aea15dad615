/*
 * Accepts connections on the test's io_context and serves each in a coroutine, which records a
 * request, asks the script for a reply and carries out its action. The coroutines share a State
 * that they keep alive themselves, so they may still be suspended when the server object is
 * destroyed; a null owner then tells them to leave its members alone. There are no locks: the
 * io_context must be run from one thread, and nothing happens while it is not running.
 */
#include "scripted_http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace tarnel::edge::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
// Errors arrive as the first element of a tuple instead of as exceptions, so a lost connection is
// an ordinary branch.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

}  // namespace

struct ScriptedHttpServer::State {
    ScriptedHttpServer* owner = nullptr;  // null once the server is gone
    Script script;
    asio::ssl::context* tls = nullptr;
    tcp::acceptor acceptor;
    // Weak, because each connection's coroutine owns its socket. The list only lets the destructor
    // close those still in use.
    std::vector<std::weak_ptr<tcp::socket>> sockets;

    explicit State(asio::io_context& io) : acceptor(io) {}

    // Works on a plain socket or a TLS stream alike. Each pass handles one request, and returning
    // leaves the closing to connection().
    template <class Stream>
    asio::awaitable<void> serve(Stream& stream, int connection) {
        // Outlives the loop's passes, since a read may already have taken in bytes of the next
        // request.
        boost::beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> request;
            auto [readError, readBytes] = co_await http::async_read(stream, buffer, request, tuple_awaitable);
            // The server may have been destroyed while the read was suspended, so owner is tested
            // again before it is used.
            if (readError || owner == nullptr) co_return;
            SeenRequest seen{connection,
                             std::string(request.method_string()),
                             std::string(request.target()),
                             std::string(request[http::field::host]),
                             std::string(request[http::field::authorization]),
                             std::string(request[http::field::content_type]),
                             std::move(request.body())};
            // Recorded before the script runs, so a request that gets no answer still counts. The
            // index passed on runs over all connections, not just this one.
            owner->requests.push_back(seen);
            const ScriptedReply reply = script(seen, owner->requests.size() - 1);
            if (reply.action == ReplyAction::closeWithoutAnswer) co_return;
            // Going back to the read keeps the connection open and still notices when the client
            // closes it.
            if (reply.action == ReplyAction::neverAnswer) continue;
            http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
            response.set(http::field::content_type, "application/json");
            response.body() = reply.body;
            // Sets Content-Length, by which the client finds the end of the body on a connection
            // that stays open.
            response.prepare_payload();
            auto [writeError, writeBytes] = co_await http::async_write(stream, response, tuple_awaitable);
            if (writeError || reply.action == ReplyAction::answerThenClose) co_return;
        }
    }

    // Both pointers are taken by value, so the coroutine's frame keeps State and socket alive
    // until it ends.
    static asio::awaitable<void> connection(std::shared_ptr<State> self, std::shared_ptr<tcp::socket> socket,
                                            int index) {
        if (self->tls != nullptr) {
            asio::ssl::stream<tcp::socket&> stream(*socket, *self->tls);
            auto [handshakeError] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
            if (self->owner != nullptr) {
                // Noted even if the handshake failed, and null when the client sent no name.
                const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
                self->owner->serverNames.push_back(name != nullptr ? name : "");
            }
            if (!handshakeError) co_await self->serve(stream, index);
        } else {
            co_await self->serve(*socket, index);
        }
        boost::system::error_code ignored;
        socket->close(ignored);
        if (self->owner != nullptr) ++self->owner->closed;
    }

    static asio::awaitable<void> acceptLoop(std::shared_ptr<State> self) {
        for (;;) {
            auto socket = std::make_shared<tcp::socket>(self->acceptor.get_executor());
            auto [error] = co_await self->acceptor.async_accept(*socket, tuple_awaitable);
            // Closing the acceptor in the destructor ends the pending accept with an error, which
            // stops the loop here.
            if (error || self->owner == nullptr) co_return;
            self->sockets.push_back(socket);
            const int index = self->owner->accepted++;
            asio::co_spawn(self->acceptor.get_executor(), connection(self, socket, index), asio::detached);
        }
    }
};

ScriptedHttpServer::ScriptedHttpServer(asio::io_context& io, Script script, asio::ssl::context* tls)
    : state_(std::make_shared<State>(io)) {
    state_->owner = this;
    state_->script = std::move(script);
    state_->tls = tls;
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    port_ = state_->acceptor.local_endpoint().port();
    // The socket is already listening, so a client can connect at once; its connection waits in
    // the queue until io runs.
    asio::co_spawn(io, State::acceptLoop(state_), asio::detached);
}

ScriptedHttpServer::~ScriptedHttpServer() {
    // Cleared before the closes, so that coroutines they wake find no owner. Those coroutines
    // finish when io next runs.
    state_->owner = nullptr;
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
    for (auto& weak : state_->sockets) {
        if (auto socket = weak.lock()) socket->close(ignored);
    }
}

std::string ScriptedHttpServer::url() const {
    return std::string(state_->tls != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace tarnel::edge::testing
