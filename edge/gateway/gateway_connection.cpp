/*
 * Runs POST exchanges one after another over a single socket, plain or TLS, as a chain of
 * asynchronous steps. startNext takes an exchange from the queue and either sends it on the
 * kept-alive socket or first resolves, connects and, for https, shakes hands. A started exchange
 * ends in finish, reached through answered or fail, which calls its done and starts the next. The
 * deadline timer and shutDown only set a flag and close the socket; the step then pending ends in
 * fail. After construction the state is touched on one strand, so it needs no locks.
 */
#include "edge/gateway/gateway_connection.h"

#include "edge/gateway/gateway_url.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>

#include <deque>
#include <optional>

namespace tarnel::edge {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// Large enough for 10,000 readings of long strings or datasets.
constexpr std::uint64_t kAnswerBodyLimit = 256ull << 20;

// How a kept-alive connection the gateway has closed shows itself.
bool closedByPeer(const error_code& ec) {
    // end_of_stream is Beast's end of file between messages, and stream_truncated is a TLS peer
    // closing without its closing alert. Timeouts and other errors are left out, so they never
    // lead to a second send.
    return ec == asio::error::eof || ec == http::error::end_of_stream || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe || ec == asio::error::connection_aborted ||
           ec == asio::error::not_connected || ec == ssl::error::stream_truncated;
}

bool isAddressLiteral(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

class GatewayConnection : public std::enable_shared_from_this<GatewayConnection> {
public:
    GatewayConnection(asio::io_context& io, GatewayTarget target)
        : strand_(asio::make_strand(io)), target_(std::move(target)), resolver_(strand_), timer_(strand_) {
        // A bad URL or CA file does not throw: the text is kept and each exchange fails with it.
        // tlsContext_ is therefore filled only for an https URL that parsed.
        setupError_ = parseGatewayUrl(target_.url, url_);
        if (setupError_.empty() && url_.tls) setUpTls();
    }

    void submit(HttpExchange exchange) {
        // Posting keeps done from running inside the caller's submit, and the captured shared_ptr
        // keeps the connection alive until the handler has run.
        asio::post(strand_, [self = shared_from_this(), exchange = std::move(exchange)]() mutable {
            self->queue_.push_back(std::move(exchange));
            self->startNext();
        });
    }

    void close() {
        asio::post(strand_, [self = shared_from_this()] { self->shutDown(); });
    }

private:
    using Strand = asio::strand<asio::io_context::executor_type>;

    void setUpTls() {
        tlsContext_.emplace(ssl::context::tls_client);
        // With these versions switched off, TLS 1.2 is the oldest one the handshake can agree on.
        tlsContext_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                                 ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        error_code ec;
        // Only one source of CAs is loaded: with a caFile, the system's default paths are not
        // consulted.
        if (!target_.caFile.empty()) {
            tlsContext_->load_verify_file(target_.caFile, ec);
            if (ec) setupError_ = "CA file " + target_.caFile + ": " + ec.message();
        } else {
            tlsContext_->set_default_verify_paths(ec);
            if (ec) setupError_ = "the system's CA certificates: " + ec.message();
        }
    }

    // Checked in completion handlers besides ec: a step may have completed with success and be
    // waiting to run when the timer or shutDown closes the socket, and the chain must not go on
    // from there.
    bool halted() const { return timedOut_ || closed_; }

    tcp::socket& socket() { return url_.tls ? tls_->next_layer() : *plain_; }

    bool hasSocket() const { return url_.tls ? tls_.has_value() : plain_.has_value(); }

    // Closing makes pending operations complete with an error. The stream object itself stays in
    // its optional, since those operations and the handshake's handler still use it; connectTo
    // replaces it later.
    void closeSocket() {
        connected_ = false;
        if (!hasSocket()) return;
        error_code ignored;
        socket().close(ignored);
    }

    // A kept-alive connection is fit for the next request when the gateway
    // has sent nothing since the last answer: readable while idle means it
    // closed its end (or broke the protocol), so a fresh one is opened.
    bool idleConnectionUsable() {
        // Bytes left in buffer_ were sent beyond the last answer and would be parsed as the start
        // of the next one, so they rule the connection out.
        if (!connected_ || !hasSocket() || !socket().is_open() || buffer_.size() != 0) return false;
        pollfd idle{socket().native_handle(), POLLIN, 0};
        // With a timeout of 0, poll returns at once: 0 means nothing to read, 1 means data, end of
        // file or an error, and -1 means poll failed. Only 0 lets the connection be used again.
        return ::poll(&idle, 1, 0) == 0;
    }

    // Called after each submit and each finish. It does nothing while an exchange runs, which is
    // what keeps them one at a time.
    void startNext() {
        if (current_) return;
        if (closed_) {
            // The client is gone: what is still queued ends here, in order.
            while (!queue_.empty()) {
                auto done = std::move(queue_.front().done);
                queue_.pop_front();
                if (done) done(HttpAnswer{false, 0, {}, "client closed"});
            }
            return;
        }
        if (queue_.empty()) return;
        current_.emplace(std::move(queue_.front()));
        queue_.pop_front();
        resent_ = false;
        timedOut_ = false;

        // Cancelling a timer cannot recall a handler that is already queued with success. If
        // exchange 1 is answered just as its timer expires, that handler may run while exchange 2
        // is current; it holds generation 1 against 2 and leaves the newer exchange alone.
        const auto generation = ++generation_;
        timer_.expires_after(target_.timeout);
        timer_.async_wait([self = shared_from_this(), generation](error_code ec) {
            if (ec || generation != self->generation_ || !self->current_) return;
            self->timedOut_ = true;
            self->resolver_.cancel();
            self->closeSocket();
        });
        if (!setupError_.empty()) {
            // Posted rather than called, because fail leads through finish back to startNext: with
            // a long queue, direct calls would nest once for each exchange.
            asio::post(strand_, [self = shared_from_this()] { self->fail(self->setupError_); });
            return;
        }

        request_ = {};
        request_.method(http::verb::post);
        request_.target(current_->target);
        request_.version(11);
        request_.set(http::field::host, url_.hostHeader);
        request_.set(http::field::content_type, "application/json");
        if (!target_.token.empty()) request_.set(http::field::authorization, "Bearer " + target_.token);
        // The body moves into request_, which stays untouched until the next exchange, so a second
        // send uses the same request. current_->body must not be read after this.
        request_.body() = std::move(current_->body);
        // Derives Content-Length from the body, so it has to follow the line that sets it.
        request_.prepare_payload();

        if (idleConnectionUsable()) {
            reused_ = true;
            send();
        } else {
            closeSocket();
            openConnection();
        }
    }

    void openConnection() {
        // Cleared for a fresh connection, so that losing this one counts as a plain failure and
        // not as a stale kept-alive connection. The deadline is not restarted: a resend shares the
        // time of the first attempt.
        reused_ = false;
        resolver_.async_resolve(url_.host, url_.port,
                                [self = shared_from_this()](error_code ec, tcp::resolver::results_type endpoints) {
                                    if (ec || self->halted()) {
                                        return self->fail("resolve " + self->url_.host + ": " + ec.message());
                                    }
                                    self->connectTo(endpoints);
                                });
    }

    void connectTo(const tcp::resolver::results_type& endpoints) {
        // Bytes of the old connection must not be read as part of an answer on the new one. For
        // TLS a new stream is built each time, as its session state cannot serve a second
        // connection.
        buffer_.clear();
        if (url_.tls) {
            tls_.emplace(strand_, *tlsContext_);
        } else {
            plain_.emplace(strand_);
        }
        asio::async_connect(socket(), endpoints, [self = shared_from_this()](error_code ec, const tcp::endpoint&) {
            if (ec || self->halted()) {
                return self->fail("connect to " + self->url_.hostHeader + ": " + ec.message());
            }
            error_code ignored;
            // Sends small requests without waiting to fill a packet. A failure costs only latency,
            // so it is ignored.
            self->socket().set_option(tcp::no_delay(true), ignored);
            if (self->url_.tls) return self->handshake();
            self->send();
        });
    }

    void handshake() {
        error_code ec;
        // The server name extension carries host names only, not IP addresses, so it is skipped
        // for literals.
        if (!isAddressLiteral(url_.host)) SSL_set_tlsext_host_name(tls_->native_handle(), url_.host.c_str());
        tls_->set_verify_mode(ssl::verify_peer, ec);
        // verify_peer alone checks the certificate chain; this also ties the certificate to the
        // host in the URL. It must be set before the handshake starts.
        if (!ec) tls_->set_verify_callback(ssl::host_name_verification(url_.host), ec);
        if (ec) return fail("TLS setup: " + ec.message());
        tls_->async_handshake(ssl::stream_base::client, [self = shared_from_this()](error_code ec) {
            if (ec || self->halted()) {
                std::string text = "TLS handshake with " + self->url_.hostHeader + ": " + ec.message();
                const long verify = SSL_get_verify_result(self->tls_->native_handle());
                if (ec && verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
                return self->fail(text);
            }
            self->send();
        });
    }

    void send() {
        // A parser reads one message only, so each send gets a new one. The limit replaces Beast's
        // smaller default; an answer above 268,435,456 bytes fails the read.
        parser_.emplace();
        parser_->body_limit(kAnswerBodyLimit);
        auto written = [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec || self->halted()) return self->lost(ec, "send");
            self->receive();
        };
        if (url_.tls) {
            http::async_write(*tls_, request_, std::move(written));
        } else {
            http::async_write(*plain_, request_, std::move(written));
        }
    }

    void receive() {
        auto received = [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec || self->halted()) {
                // Only when neither the parser nor the buffer holds a byte may lost consider a
                // resend. Once part of an answer has arrived, the gateway has evidently handled
                // the request, and the exchange fails.
                if (!self->parser_->got_some() && self->buffer_.size() == 0) return self->lost(ec, "receive");
                return self->fail("receive: " + ec.message());
            }
            self->answered();
        };
        if (url_.tls) {
            http::async_read(*tls_, buffer_, *parser_, std::move(received));
        } else {
            http::async_read(*plain_, buffer_, *parser_, std::move(received));
        }
    }

    // The connection broke before any byte of the answer arrived.
    void lost(const error_code& ec, const char* stage) {
        // For example, a /read on a reused connection that meets end of file is sent again on a
        // fresh one; if that breaks too, reused_ is false and it fails. A /write in the same place
        // ends with the text below.
        if (!halted() && reused_ && !resent_ && closedByPeer(ec)) {
            if (current_->resendable) {
                resent_ = true;
                closeSocket();
                openConnection();
                return;
            }
            return fail("the gateway closed the kept-alive connection before answering; the request was not sent again");
        }
        fail(std::string(stage) + ": " + ec.message());
    }

    void answered() {
        auto& response = parser_->get();
        // Any status counts as answered, 404 and 500 included; judging it is left to the done
        // handler. The body is moved out before the parser is destroyed.
        HttpAnswer answer{true, static_cast<int>(response.result_int()), std::move(response.body()), {}};
        const bool keepAlive = response.keep_alive();
        parser_.reset();
        if (keepAlive) {
            connected_ = true;
        } else {
            closeSocket();
        }
        finish(std::move(answer));
    }

    // The text passed in is used only when neither flag is set, since after a close or timeout the
    // step reports just an aborted operation. closed_ comes first, so a client closed after its
    // deadline passed still reports "client closed".
    void fail(std::string text) {
        HttpAnswer answer;
        if (closed_) {
            answer.failure = "client closed";
        } else if (timedOut_) {
            answer.failure = "no answer within " + std::to_string(target_.timeout.count()) + " ms";
        } else {
            answer.failure = std::move(text);
        }
        closeSocket();
        finish(std::move(answer));
    }

    void finish(HttpAnswer answer) {
        timer_.cancel();
        // current_ is emptied before done runs, and startNext comes last. An exchange submitted
        // from within done is posted, so it lines up behind those already queued.
        auto done = std::move(current_->done);
        current_.reset();
        if (done) done(std::move(answer));
        startNext();
    }

    void shutDown() {
        if (closed_) return;
        closed_ = true;
        resolver_.cancel();
        closeSocket();
        // A running exchange is left to its aborted step, whose finish calls startNext to drain
        // the queue; this keeps the handlers in order. With none running, the queue is drained
        // here.
        if (!current_) startNext();
    }

    Strand strand_;
    GatewayTarget target_;
    GatewayUrl url_;
    std::string setupError_;  // the URL or the TLS settings are unusable: every call fails with it
    std::optional<ssl::context> tlsContext_;
    tcp::resolver resolver_;
    asio::steady_timer timer_;
    std::optional<tcp::socket> plain_;
    std::optional<ssl::stream<tcp::socket>> tls_;
    boost::beast::flat_buffer buffer_;
    std::optional<http::response_parser<http::string_body>> parser_;
    http::request<http::string_body> request_;
    std::deque<HttpExchange> queue_;
    std::optional<HttpExchange> current_;
    std::uint64_t generation_ = 0;
    bool connected_ = false;  // the socket is open and was left kept alive
    bool reused_ = false;     // the running exchange went out on a kept-alive connection
    bool resent_ = false;
    bool timedOut_ = false;
    bool closed_ = false;
};

GatewayConnectionHandle::GatewayConnectionHandle(boost::asio::io_context& io, GatewayTarget target)
    : connection_(std::make_shared<GatewayConnection>(io, std::move(target))) {}

// Only posts the close. The connection object lives on through the shared_ptr its handlers hold,
// until the last of them has run or been dropped.
GatewayConnectionHandle::~GatewayConnectionHandle() { connection_->close(); }

void GatewayConnectionHandle::submit(HttpExchange exchange) { connection_->submit(std::move(exchange)); }

}  // namespace tarnel::edge
