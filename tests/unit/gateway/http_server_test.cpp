// The HTTP server over loopback sockets: request framing, header bounds,
// the connection cap and each client address's share of it, and the closer
// of refused connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/connection_io.h"
#include "http/server.h"

namespace tarnel::http {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Polls `f` every 10 ms until it holds or `limit` passes.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 5s) {
    const auto until = SteadyClock::now() + limit;
    while (SteadyClock::now() < until) {
        if (f()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return f();
}

// A client socket to 127.0.0.1 (or `to`) from `from`.
class Client {
public:
    Client(std::uint16_t port, const char* from = "127.0.0.1", const char* to = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << from;
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        ::inet_pton(AF_INET, to, &remote.sin_addr);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);
    }
    ~Client() {
        if (sender_.joinable()) sender_.join();
        ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends all of `text` unless the server closes first; large texts on a
    // thread of their own while the caller reads.
    void send(std::string text) {
        if (text.size() < 16 * 1024) {
            sendAll(fd_, text);
            return;
        }
        sender_ = std::thread([fd = fd_, t = std::move(text)] { sendAll(fd, t); });
    }

    // What arrives until the server closes, or `limit` passes; `closed`
    // tells which.
    std::string readToEnd(std::chrono::milliseconds limit, bool& closed) {
        const auto until = SteadyClock::now() + limit;
        closed = false;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return received_;
            char buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed = true;
                return received_;
            }
            received_.append(buf, static_cast<std::size_t>(n));
        }
    }

    // The next whole answer (its head and Content-Length body), or what came
    // when none came whole within `limit`.
    std::string readAnswer(std::chrono::milliseconds limit = 5s) {
        const auto until = SteadyClock::now() + limit;
        for (;;) {
            const auto end = received_.find("\r\n\r\n");
            if (end != std::string::npos) {
                const auto at = received_.find("Content-Length: ");
                const std::size_t length = at < end ? std::stoul(received_.substr(at + 16)) : 0;
                if (received_.size() >= end + 4 + length) {
                    std::string answer = received_.substr(0, end + 4 + length);
                    received_.erase(0, end + 4 + length);
                    return answer;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return received_;
            char buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return received_;
            received_.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    static void sendAll(int fd, std::string_view text) {
        while (!text.empty()) {
            const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    int fd_ = -1;
    std::string received_;
    std::thread sender_;
};

std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// A server on loopback whose /read and /write record what reaches them.
class Served : public ::testing::Test {
protected:
    // Serves on `host`, a port of its own; false (the server gone) when
    // the host has no such address.
    bool serve(Limits limits, const std::string& host = "127.0.0.1", Server::Observer observer = {}) {
        server_ = std::make_unique<Server>(limits);
        if (observer) server_->observe(std::move(observer));
        for (const char* path : {"/read", "/write"}) {
            server_->route(path, [this, path](std::string_view, std::string_view body) {
                std::lock_guard lock(mu_);
                dispatched_.push_back(std::string(path) + " " + std::string(body));
                return plainTextAnswer(200, "done");
            });
        }
        ended_ = false;
        acceptor_ = std::thread([this, host] {
            const Error e = server_->listenAndServe(host, 0);
            std::lock_guard lock(mu_);
            ended_ = true;
            listened_ = e;
        });
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(mu_);
            return server_->port() != 0 || ended_;
        }));
        if (server_->port() != 0) return true;
        acceptor_.join();
        ADD_FAILURE_AT(__FILE__, __LINE__) << host << ": " << listened_.text();
        server_.reset();
        return false;
    }
    void TearDown() override {
        if (!server_) return;
        server_->stop();
        acceptor_.join();
        EXPECT_EQ(server_->drain(10s), 0u);
        // Connection threads finish their close after the last request.
        std::this_thread::sleep_for(50ms);
    }
    std::uint16_t port() const { return server_->port(); }
    std::vector<std::string> dispatched() {
        std::lock_guard lock(mu_);
        return dispatched_;
    }
    // Requests under way (read, handled or answered).
    std::size_t busy() { return server_->drain(0ms); }

    std::unique_ptr<Server> server_;
    std::thread acceptor_;
    std::mutex mu_;
    bool ended_ = false;
    Error listened_;
    std::vector<std::string> dispatched_;
};

constexpr std::string_view kHidden = "POST /write HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}";

TEST_F(Served, ATransferEncodingOtherThanChunkedIsRefusedAndWhatFollowsIsNeverRun) {
    ASSERT_TRUE(serve({}));
    // The /write in each body would reach its route if the body were taken
    // for the next request.
    const std::string hidden(kHidden);
    const std::string chunkedHidden = "4\r\nabcd\r\n0\r\n\r\n" + hidden;
    const struct {
        const char* framing;  // header lines
        std::string body;
    } refused[] = {
        {"Transfer-Encoding: gzip\r\n", hidden},
        {"Transfer-Encoding: identity\r\n", hidden},
        {"Transfer-Encoding: x-unknown\r\n", hidden},
        {"Transfer-Encoding: chunked, gzip\r\n", hidden},
        {"Transfer-Encoding: gzip, chunked\r\n", chunkedHidden},
        {"Transfer-Encoding: chunked, chunked\r\n", chunkedHidden},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunkedHidden},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunkedHidden},
        {"Transfer-Encoding: chunked;q=1\r\n", chunkedHidden},
        {"Transfer-Encoding:\r\n", hidden},
        {"Transfer-Encoding: gzip\r\nContent-Length: 4\r\n", "abcd" + hidden},
        {"Transfer-Encoding: chunked\r\nContent-Length: 4\r\n", chunkedHidden},
        {"Content-Length: 4\r\nTransfer-Encoding: chunked\r\n", chunkedHidden},
        {"Content-Length: 4\r\nTransfer-Encoding: identity\r\n", "abcd" + hidden},
    };
    for (const auto& c : refused) {
        Client client(port());
        client.send("POST /read HTTP/1.1\r\nHost: a\r\n" + std::string(c.framing) + "\r\n" + c.body);
        bool closed = false;
        const std::string got = client.readToEnd(5s, closed);
        EXPECT_TRUE(closed) << c.framing;
        EXPECT_EQ(statusLine(got), "HTTP/1.1 400 Bad Request") << c.framing;
        EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << c.framing;
        EXPECT_TRUE(got.ends_with("\r\n\r\nBad Request\n")) << c.framing << ": only one answer: " << got;
    }
    // HTTP/1.0 knows no Transfer-Encoding.
    {
        Client client(port());
        client.send("POST /read HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedHidden);
        bool closed = false;
        EXPECT_EQ(statusLine(client.readToEnd(5s, closed)), "HTTP/1.1 400 Bad Request");
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(dispatched(), std::vector<std::string>{});

    // Chunked alone, in any case, is read, and the connection goes on.
    for (const char* te : {"chunked", "Chunked", " chunked ", "chunked,"}) {
        Client client(port());
        client.send("POST /read HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: " + std::string(te) +
                    "\r\n\r\n1\r\n{\r\n1\r\n}\r\n0\r\n\r\n" + hidden);
        EXPECT_EQ(statusLine(client.readAnswer()), "HTTP/1.1 200 OK") << te;
        EXPECT_EQ(statusLine(client.readAnswer()), "HTTP/1.1 200 OK") << te;
    }
    std::vector<std::string> want;
    for (int i = 0; i < 4; ++i) want.insert(want.end(), {"/read {}", "/write {}"});
    EXPECT_EQ(dispatched(), want);
}

TEST_F(Served, AnHttp11RequestNeedsOneValidHost) {
    ASSERT_TRUE(serve({}));
    const struct {
        const char* request;
        const char* status;
    } cases[] = {
        {"POST /read HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 400 Bad Request"},
        {"POST /read HTTP/1.1\r\nHost: a\r\nHost: b\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 400 Bad Request"},
        {"POST /read HTTP/1.0\r\nHost: a\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 400 Bad Request"},
        {"POST /read HTTP/1.1\r\nHost: a b\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 400 Bad Request"},
        {"POST /read HTTP/1.1\r\nHost: a/b\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 400 Bad Request"},
        {"POST /read HTTP/1.1\r\nHost: a\"b\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 400 Bad Request"},
        {"POST /read HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.0 200 OK"},
        {"POST /read HTTP/1.0\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.0 200 OK"},
        {"POST /read HTTP/1.1\r\nHost:\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 200 OK"},
        {"POST /read HTTP/1.1\r\nhost: gw.example:9600\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 200 OK"},
        {"POST /read HTTP/1.1\r\nHost: [::1]:9600\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 200 OK"},
        {"POST /read HTTP/1.1\r\nHost: 10.0.0.5\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 200 OK"},
    };
    std::size_t served = 0;
    for (const auto& c : cases) {
        Client client(port());
        client.send(c.request);
        const std::string answer = client.readAnswer();
        EXPECT_EQ(statusLine(answer), c.status) << c.request;
        if (std::string_view(c.status).ends_with("400 Bad Request")) {
            EXPECT_TRUE(answer.ends_with("\r\n\r\nBad Request\n")) << answer;
            bool closed = false;
            client.readToEnd(5s, closed);
            EXPECT_TRUE(closed) << c.request;
        } else {
            ++served;
        }
    }
    EXPECT_EQ(dispatched().size(), served);
}

TEST_F(Served, HeadersTooLargeAreAnswered431BeforeTheClose) {
    ASSERT_TRUE(serve({}));
    const std::string big(70'000, 'v');
    std::string manyFields;  // each field small, together past 1 MiB
    for (int i = 0; i < 20; ++i) manyFields += "X-Field-" + std::to_string(i) + ": " + std::string(60'000, 'f') + "\r\n";
    const struct {
        const char* what;
        std::string fields;
    } cases[] = {
        {"a value just too long for one field", "X-Pad: " + std::string(65'534, 'v') + "\r\n"},
        {"a value of 70000 bytes", "X-Pad: " + big + "\r\n"},
        {"a field name of 70000 bytes", "X-" + big + ": v\r\n"},
        {"fields of 1.2 MB together", manyFields},
        {"a value of 2 MiB", "X-Pad: " + std::string(2 << 20, 'v') + "\r\n"},
    };
    for (const auto& c : cases) {
        Client client(port());
        client.send("POST /read HTTP/1.1\r\nHost: a\r\n" + c.fields + "Content-Length: 2\r\n\r\n{}");
        const std::string answer = client.readAnswer(10s);
        EXPECT_EQ(statusLine(answer), "HTTP/1.1 431 Request Header Fields Too Large") << c.what;
        EXPECT_NE(answer.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << c.what;
        EXPECT_TRUE(answer.ends_with("\r\n\r\nRequest Header Fields Too Large\n")) << c.what;
        bool closed = false;
        client.readToEnd(10s, closed);
        EXPECT_TRUE(closed) << c.what;
    }
    EXPECT_EQ(dispatched(), std::vector<std::string>{});

    // Below both bounds the request is served.
    Client client(port());
    client.send("POST /read HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(60'000, 'v') + "\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_EQ(statusLine(client.readAnswer()), "HTTP/1.1 200 OK");
}

TEST_F(Served, AHeadNotWholeWithinTheHeaderTimeoutIsDroppedWithoutAnswer) {
    Limits limits;
    limits.headerReadTimeout = 300ms;
    limits.requestReadTimeout = 30s;
    ASSERT_TRUE(serve(limits));

    // The head trickles a byte every 50 ms and would never end.
    Client slowHead(port());
    slowHead.send("POST /read HTTP/1.1\r\nHost: a\r\n");
    bool closed = false;
    std::string got;
    for (int i = 0; i < 100 && !closed; ++i) {
        slowHead.send("x");
        got = slowHead.readToEnd(50ms, closed);
    }
    EXPECT_TRUE(closed) << "dropped well before the 30 s request bound";
    EXPECT_EQ(got, "");

    // A body may take longer than the head's bound, within the request's.
    Client slowBody(port());
    slowBody.send("POST /read HTTP/1.1\r\nHost: a\r\nContent-Length: 8\r\n\r\n");
    for (char c : std::string("{\"a\":12}")) {
        std::this_thread::sleep_for(100ms);
        slowBody.send(std::string(1, c));
    }
    EXPECT_EQ(statusLine(slowBody.readAnswer()), "HTTP/1.1 200 OK");
    EXPECT_EQ(dispatched(), std::vector<std::string>{"/read {\"a\":12}"});
}

// Opens `n` connections from `from` whose request heads have begun and will
// not end: each holds a connection with a request under way.
std::vector<std::unique_ptr<Client>> holdSlowHeads(std::uint16_t port, int n, const char* from = "127.0.0.1") {
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < n; ++i) {
        held.push_back(std::make_unique<Client>(port, from));
        held.back()->send("POST /read HTTP/1.1\r\n");
    }
    return held;
}

TEST_F(Served, AtTheCapRefusalsGoOutAtOnceWhileRefusedClientsNeverRead) {
    Limits limits;
    limits.maxConnections = 4;
    limits.maxConnectionsPerAddress = 4;
    ASSERT_TRUE(serve(limits));
    const auto held = holdSlowHeads(port(), 4);
    ASSERT_TRUE(eventually([&] { return busy() == 4; }));

    // Refused clients that neither read nor close.
    std::vector<std::unique_ptr<Client>> flood;
    for (int i = 0; i < 40; ++i) {
        flood.push_back(std::make_unique<Client>(port()));
        flood.back()->send("GET /read HTTP/1.1\r\nHost: a\r\n\r\n");
    }
    // The next newcomer's refusal does not queue behind theirs.
    Client probe(port());
    probe.send("GET /read HTTP/1.1\r\nHost: a\r\n\r\n");
    bool closed = false;
    const std::string refusal = probe.readToEnd(2s, closed);
    EXPECT_EQ(statusLine(refusal), "HTTP/1.1 503 Service Unavailable");
    EXPECT_TRUE(refusal.ends_with("\r\n\r\nToo many connections\n")) << refusal;
    EXPECT_TRUE(closed);

    // Every refused client has its answer waiting, then sees the close.
    for (auto& c : flood) {
        const std::string got = c->readToEnd(10s, closed);
        EXPECT_EQ(statusLine(got), "HTTP/1.1 503 Service Unavailable");
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(dispatched(), std::vector<std::string>{});
}

TEST_F(Served, OneAddressHoldsAtMostItsShare) {
    for (const char* listen : {"127.0.0.1", "::ffff:127.0.0.1"}) {
        SCOPED_TRACE(listen);
        Limits limits;
        limits.maxConnections = 8;  // a share of 2 each
        ASSERT_TRUE(serve(limits, listen));
        {
            // 127.0.0.1 holds its share with requests under way.
            const auto held = holdSlowHeads(port(), 2);
            ASSERT_TRUE(eventually([&] { return busy() == 2; }));
            Client third(port());
            third.send("POST /read HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}");
            bool closed = false;
            const std::string refusal = third.readToEnd(5s, closed);
            EXPECT_EQ(statusLine(refusal), "HTTP/1.1 503 Service Unavailable");
            EXPECT_TRUE(refusal.ends_with("\r\n\r\nToo many connections\n")) << refusal;

            // Another address is served meanwhile, twice at once.
            Client other(port(), "127.0.0.2"), another(port(), "127.0.0.2");
            for (Client* c : {&other, &another}) {
                c->send("POST /read HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}");
                EXPECT_EQ(statusLine(c->readAnswer()), "HTTP/1.1 200 OK");
            }
        }
        {
            // At its share, an address's own connection that waits for its
            // next request makes room; another address's is not touched.
            // The closes above reach the server first: until a thread has
            // seen its client go, that connection still counts.
            ASSERT_TRUE(eventually([&] { return busy() == 0; }));
            Client idleOther(port(), "127.0.0.2");
            idleOther.send("POST /read HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}");
            ASSERT_EQ(statusLine(idleOther.readAnswer()), "HTTP/1.1 200 OK");
            ASSERT_TRUE(eventually([&] { return busy() == 0; }));
            Client idle(port());
            idle.send("POST /read HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}");
            ASSERT_EQ(statusLine(idle.readAnswer()), "HTTP/1.1 200 OK");
            // Its thread back to waiting, the next request under way is the
            // slow head's.
            ASSERT_TRUE(eventually([&] { return busy() == 0; }));
            const auto held = holdSlowHeads(port(), 1);
            ASSERT_TRUE(eventually([&] { return busy() == 1; }));
            Client newcomer(port());
            newcomer.send("POST /read HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}");
            EXPECT_EQ(statusLine(newcomer.readAnswer()), "HTTP/1.1 200 OK");
            bool closed = false;
            EXPECT_EQ(idle.readToEnd(5s, closed), "");
            EXPECT_TRUE(closed);
            idleOther.send("POST /read HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}");
            EXPECT_EQ(statusLine(idleOther.readAnswer()), "HTTP/1.1 200 OK");
        }
        TearDown();
        server_.reset();
    }
}

// Whether the other end of `fd` is closed for good (not merely shut for
// sending).
bool hungUp(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0;
}

// A connection's place under the cap and its address's share is free once
// its last answer is decided, before that answer goes out: a client that has
// it and connects again at once is served. Here the new connection is made
// from the observer, which runs on the old connection's thread just before
// its answer is sent; the answer is counted by then.
TEST_F(Served, ALastAnswerFreesItsPlaceAndIsCountedBeforeItGoesOut) {
    std::atomic<int> observed{0};
    std::mutex m;
    std::string againStatus;
    Limits limits;
    limits.maxConnections = 2;  // a share of 1 for each address
    ASSERT_TRUE(serve(limits, "127.0.0.1", [&](std::string_view, int, std::chrono::nanoseconds) {
        if (observed++ != 0) return;
        Client again(port());
        again.send("POST /read HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}");
        const std::string status = statusLine(again.readAnswer());
        std::lock_guard lock(m);
        againStatus = status;
    }));
    Client first(port());
    first.send("POST /read HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}");
    bool closed = false;
    const std::string answer = first.readToEnd(5s, closed);
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK");
    EXPECT_EQ(observed.load(), 2) << "both answers counted";
    std::lock_guard lock(m);
    EXPECT_EQ(againStatus, "HTTP/1.1 200 OK") << "the new connection was served while the old one's answer waited";
}

TEST(Closer, HoldsRefusedConnectionsUntilTheirClientClosesOrTheLingerEnds) {
    struct Pair {
        int server = -1, client = -1;
    };
    auto pair = [] {
        int fds[2] = {-1, -1};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        return Pair{fds[0], fds[1]};
    };
    auto closer = std::make_unique<Closer>(2, 60s);
    const Pair a = pair(), b = pair(), c = pair();
    ASSERT_EQ(::write(a.client, "request", 7), 7);
    closer->take(a.server);
    closer->take(b.server);
    closer->take(c.server);  // past the capacity: closed at once
    EXPECT_EQ(closer->waiting(), 2u);
    EXPECT_TRUE(hungUp(c.client));
    // The others are shut for sending only, and what their clients still
    // send is taken.
    char byte = 0;
    EXPECT_EQ(::read(a.client, &byte, 1), 0);
    EXPECT_FALSE(hungUp(a.client));
    EXPECT_EQ(::send(a.client, "more", 4, MSG_NOSIGNAL), 4);
    // A client that closes frees its place.
    ::close(a.client);
    EXPECT_TRUE(eventually([&] { return closer->waiting() == 1; }));
    EXPECT_FALSE(hungUp(b.client));
    // The closer's end closes what still waits.
    closer.reset();
    EXPECT_TRUE(hungUp(b.client));
    ::close(b.client);
    ::close(c.client);

    // A client that never closes is let go after the linger.
    Closer brief(4, 200ms);
    const Pair d = pair();
    brief.take(d.server);
    EXPECT_EQ(brief.waiting(), 1u);
    EXPECT_TRUE(eventually([&] { return hungUp(d.client); }));
    EXPECT_EQ(brief.waiting(), 0u);
    ::close(d.client);
}

}  // namespace
}  // namespace tarnel::http
