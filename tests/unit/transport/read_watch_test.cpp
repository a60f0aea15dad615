// The transport's read watch that our OPC UA client's reader runs on: the
// callback runs on the timer service's thread with what arrived, stop()
// waits for a running callback and closes the watch's own descriptor, and
// a callback may end its own watch.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>

#include "transport/read_watch.h"
#include "transport/timer_service.h"
#include "wire_peer.h"

namespace tarnel::transport {
namespace {

using namespace std::chrono_literals;

struct Pair {
    int a = -1;
    int b = -1;
    Pair() {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds);
        a = fds[0];
        b = fds[1];
    }
    ~Pair() {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
    }
    void send(const std::string& s) const { ASSERT_EQ(::write(b, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
};

using tarnel::testing::eventually;

std::thread::id serviceThread() {
    std::promise<std::thread::id> id;
    boost::asio::post(TimerService::shared()->context(), [&] { id.set_value(std::this_thread::get_id()); });
    return id.get_future().get();
}

TEST(ReadWatch, CallsBackOnTheServiceThreadWithWhatArrived) {
    Pair p;
    std::mutex mu;
    std::string got;
    std::thread::id ranOn;
    std::unique_ptr<ReadWatch> watch;
    ASSERT_FALSE(ReadWatch::start(TimerService::shared(), p.a,
                                  [&](int fd) {
                                      char buf[64];
                                      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                                      std::lock_guard l(mu);
                                      ranOn = std::this_thread::get_id();
                                      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
                                      return n != 0;
                                  },
                                  watch));
    p.send("hello ");
    ASSERT_TRUE(eventually([&] {
        std::lock_guard l(mu);
        return got == "hello ";
    }));
    p.send("again");
    ASSERT_TRUE(eventually([&] {
        std::lock_guard l(mu);
        return got == "hello again";
    }));
    std::lock_guard l(mu);
    EXPECT_EQ(ranOn, serviceThread());
}

TEST(ReadWatch, StopWaitsForTheCallbackAndClosesTheDuplicate) {
    Pair p;
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    std::atomic<int> calls{0};
    std::unique_ptr<ReadWatch> watch;
    ASSERT_FALSE(ReadWatch::start(TimerService::shared(), p.a,
                                  [&](int fd) {
                                      calls++;
                                      inside = true;
                                      std::this_thread::sleep_for(200ms);
                                      char buf[64];
                                      (void)::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                                      finished = true;
                                      return true;
                                  },
                                  watch));
    p.send("x");
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
    watch->stop();
    EXPECT_TRUE(finished);
    int before = calls;
    p.send("y");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls.load(), before);

    // With the owner's descriptor closed too, nothing holds the socket: the
    // other end finds it gone (a reset, as "y" was never read).
    ::close(p.a);
    p.a = -1;
    pollfd pf{p.b, POLLIN, 0};
    ASSERT_EQ(::poll(&pf, 1, 2000), 1);
    char c;
    EXPECT_LE(::read(p.b, &c, 1), 0);
}

TEST(ReadWatch, TheCallbackMayEndItsOwnWatch) {
    Pair p;
    std::atomic<int> calls{0};
    std::unique_ptr<ReadWatch> watch;
    ASSERT_FALSE(ReadWatch::start(TimerService::shared(), p.a,
                                  [&](int) {
                                      watch->stop();
                                      calls++;
                                      return true;  // ignored: the watch has ended
                                  },
                                  watch));
    p.send("x");
    ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
    p.send("y");  // the first byte is still unread too
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls.load(), 1);
    watch.reset();

    // A callback that returns false ends the watch the same way.
    Pair q;
    std::atomic<int> more{0};
    std::unique_ptr<ReadWatch> second;
    ASSERT_FALSE(ReadWatch::start(TimerService::shared(), q.a, [&](int) {
        ++more;
        return false;
    }, second));
    q.send("x");
    ASSERT_TRUE(eventually([&] { return more.load() == 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(more.load(), 1);
}

}  // namespace
}  // namespace tarnel::transport
