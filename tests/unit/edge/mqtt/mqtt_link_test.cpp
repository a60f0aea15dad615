// The broker link against Mosquitto (/usr/sbin/mosquitto) on a free loopback
// port: sessions and their bdSeq, reconnection after the broker went away,
// and the death certificate published on a stop.
#include "edge/mqtt/mqtt_link.h"
#include "wire_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnel::edge {
namespace {

using namespace std::chrono_literals;

// Tells whether something listens on the loopback port by connecting and closing again, without
// sending a byte. A refusal gives false.
bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A Mosquitto process on one loopback port, which can be stopped and started again.
class Broker {
public:
    // The directory name joins process id and port, so test processes running side by side do not
    // share a configuration. port_ must stay the first member, as the body uses it.
    Broker() : port_(testing::unusedLoopbackPort()) {
        dir_ = std::filesystem::temp_directory_path() / ("mqtt-link-" + std::to_string(::getpid()) + "-" +
                                                         std::to_string(port_));
        std::filesystem::create_directories(dir_);
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before start() can hand it to the broker. With persistence off, a restarted broker
        // remembers no earlier sessions.
        std::ofstream(dir_ / "mosquitto.conf") << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\n"
                                                << "persistence false\nlog_dest none\n";
    }
    ~Broker() {
        stop();
        std::filesystem::remove_all(dir_);
    }
    // Returns once the port accepts connections. Each of up to 50 attempts starts a process and
    // polls it up to 200 times, 10 ms apart, so about two seconds. A process that exits early ends
    // its attempt at once.
    void start() {
        // Built before the fork, so the child has nothing left to do but exec.
        const std::string conf = (dir_ / "mosquitto.conf").string();
        for (int attempt = 0; attempt < 50; ++attempt) {
            pid_ = ::fork();
            if (pid_ == 0) {
                ::execl("/usr/sbin/mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
                ::_exit(127);
            }
            for (int i = 0; i < 200; ++i) {
                if (accepts(port_)) return;
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) break;  // the port may still be held: again
                std::this_thread::sleep_for(10ms);
            }
            stop();
            std::this_thread::sleep_for(100ms);
        }
        FAIL() << "mosquitto did not start on " << port_;
    }
    // Waits for the process to end, so the old broker is gone when this returns and start() can be
    // called again.
    void stop() {
        // Zero and negative ids must not reach kill(), where they address groups of processes
        // instead of one.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        // Makes a further call, such as the destructor's after an explicit stop(), do nothing.
        pid_ = -1;
    }
    int port() const { return port_; }

private:
    int port_;
    pid_t pid_ = -1;
    std::filesystem::path dir_;
};

// What a link reported, for the test thread to wait on.
struct Seen {
    // Guards the vectors below. The callbacks fill them through note(), and waitFor() holds it
    // while its predicate runs.
    std::mutex mu;
    std::condition_variable cv;
    // Session number and bdSeq, in the order in which sessions came up.
    std::vector<std::pair<std::uint64_t, std::uint8_t>> ups;
    std::vector<std::uint64_t> downs;
    std::vector<std::pair<std::string, std::string>> messages;

    // The callbacks capture this, so a Seen must outlive the link it is given to; the tests
    // declare it first.
    MqttEvents events() {
        MqttEvents e;
        e.sessionUp = [this](std::uint64_t s, std::uint8_t b) { note([&] { ups.emplace_back(s, b); }); };
        e.sessionDown = [this](std::uint64_t s) { note([&] { downs.push_back(s); }); };
        e.message = [this](std::string t, std::string p) { note([&] { messages.emplace_back(t, p); }); };
        return e;
    }
    template <typename F>
    void note(F f) {
        // Changing the data under the lock keeps a waiter from missing it between testing its
        // predicate and going to sleep.
        std::lock_guard lock(mu);
        f();
        cv.notify_all();
    }
    template <typename P>
    bool waitFor(P pred, std::chrono::milliseconds d = 10s) {
        std::unique_lock lock(mu);
        // The predicate runs with mu held, so it may read the vectors but must not lock mu again.
        // It is tested before any waiting, so an event that already happened returns at once. The
        // result is false if it still does not hold after d.
        return cv.wait_for(lock, d, pred);
    }
};

// The will topic follows from the client id: "edge-b" gives "test/edge-b/death", which is what a
// watcher subscribes to. The back-off of 20 to 100 ms is short enough for several attempts within
// a 300 ms sleep.
MqttLinkSettings settings(int port, const std::string& clientId, std::vector<std::string> subscriptions = {}) {
    MqttLinkSettings s;
    s.host = "127.0.0.1";
    s.port = static_cast<std::uint16_t>(port);
    s.clientId = clientId;
    s.keepalive = 5s;
    s.willTopic = "test/" + clientId + "/death";
    s.subscriptions = std::move(subscriptions);
    s.firstBackoff = 20ms;
    s.maxBackoff = 100ms;
    return s;
}

// to_string() takes the byte as an int, so 1 gives "death 1" and not a control character.
std::string deathOf(std::uint8_t bdSeq) { return "death " + std::to_string(bdSeq); }

TEST(MqttLink, ASessionCarriesTheNextBdSeqAndAReconnectAfterTheBrokerCameBackTakesANewOne) {
    Broker broker;
    broker.start();
    BdSeqStore store("");
    std::string error;
    ASSERT_TRUE(store.load(error));
    Seen seen;
    MqttLink link(settings(broker.port(), "edge-a", {"test/echo"}), store, deathOf, seen.events());
    ASSERT_TRUE(link.start(error)) << error;
    ASSERT_TRUE(seen.waitFor([&] { return seen.ups.size() == 1; }));
    EXPECT_EQ(seen.ups[0].second, 0);

    // Subscriptions are made before the session is reported up.
    ASSERT_TRUE(link.publish("test/echo", "hello"));
    ASSERT_TRUE(seen.waitFor([&] { return !seen.messages.empty(); }));
    EXPECT_EQ(seen.messages[0], (std::pair<std::string, std::string>{"test/echo", "hello"}));

    broker.stop();
    ASSERT_TRUE(seen.waitFor([&] { return seen.downs.size() == 1; }));
    // The end is reported with the same session number as the start.
    EXPECT_EQ(seen.downs[0], seen.ups[0].first);
    std::this_thread::sleep_for(300ms);  // several refused attempts: they send no CONNECT
    // Without a session publish() reports false.
    EXPECT_FALSE(link.publish("test/echo", "while away"));
    broker.start();
    ASSERT_TRUE(seen.waitFor([&] { return seen.ups.size() == 2; }));
    EXPECT_EQ(seen.ups[1].second, 1);  // one CONNECT sent since the first: one more
    // The session number is separate from bdSeq and must grow across the reconnect.
    EXPECT_GT(seen.ups[1].first, seen.ups[0].first);
    link.stop();
}

TEST(MqttLink, AStopPublishesTheDeathCertificateOfTheSessionThenDisconnects) {
    Broker broker;
    broker.start();
    std::string error;
    // Separate stores, so the watcher's session does not use up one of the edge's numbers.
    BdSeqStore watcherStore(""), edgeStore("");
    ASSERT_TRUE(watcherStore.load(error) && edgeStore.load(error));
    Seen watcher, edge;
    MqttLink watch(settings(broker.port(), "watcher", {"test/edge-b/death"}), watcherStore, deathOf, watcher.events());
    ASSERT_TRUE(watch.start(error)) << error;
    // The watcher's subscription exists once its session is up. Starting the edge sooner could let
    // its death message go by unseen.
    ASSERT_TRUE(watcher.waitFor([&] { return watcher.ups.size() == 1; }));

    std::uint8_t skip = 0;
    // Takes number 0 out of the store, so the death below must read "death 1" and cannot match by
    // starting from zero.
    ASSERT_TRUE(edgeStore.claimNext(skip, error));  // the edge's next session is its second: bdSeq 1
    MqttLink link(settings(broker.port(), "edge-b"), edgeStore, deathOf, edge.events());
    ASSERT_TRUE(link.start(error)) << error;
    ASSERT_TRUE(edge.waitFor([&] { return edge.ups.size() == 1; }));
    link.stop();
    link.stop();  // a second stop is harmless
    ASSERT_TRUE(watcher.waitFor([&] { return !watcher.messages.empty(); }));
    EXPECT_EQ(watcher.messages[0].second, "death 1");
    // Two stops, yet the end of the session is reported once.
    EXPECT_EQ(edge.downs.size(), 1u);
    // The will is not sent as well: the DISCONNECT dropped it.
    std::this_thread::sleep_for(200ms);
    {
        // The watcher's link is still running and could deliver a message during this check.
        std::lock_guard lock(watcher.mu);
        EXPECT_EQ(watcher.messages.size(), 1u);
    }
    watch.stop();
}

// Unlike stop(), endSession() leaves the link running: the old session's death goes out with
// number 0, and a new session follows with number 1.
TEST(MqttLink, EndingASessionOnPurposeSendsTheDeathAndConnectsAgainWithTheNextBdSeq) {
    Broker broker;
    broker.start();
    std::string error;
    BdSeqStore watcherStore(""), edgeStore("");
    ASSERT_TRUE(watcherStore.load(error) && edgeStore.load(error));
    Seen watcher, edge;
    MqttLink watch(settings(broker.port(), "watcher2", {"test/edge-c/death"}), watcherStore, deathOf,
                   watcher.events());
    ASSERT_TRUE(watch.start(error)) << error;
    ASSERT_TRUE(watcher.waitFor([&] { return watcher.ups.size() == 1; }));
    MqttLink link(settings(broker.port(), "edge-c"), edgeStore, deathOf, edge.events());
    ASSERT_TRUE(link.start(error)) << error;
    ASSERT_TRUE(edge.waitFor([&] { return edge.ups.size() == 1; }));
    link.endSession();
    // No call asks for the new session; the link makes it by itself.
    ASSERT_TRUE(edge.waitFor([&] { return edge.ups.size() == 2; }));
    EXPECT_EQ(edge.downs.size(), 1u);
    EXPECT_EQ(edge.ups[1].second, 1);
    ASSERT_TRUE(watcher.waitFor([&] { return !watcher.messages.empty(); }));
    EXPECT_EQ(watcher.messages[0].second, "death 0");
    link.stop();
    watch.stop();
}

TEST(MqttLink, WithNoBrokerTheLinkKeepsTryingWithoutUsingNumbersAndStopsPromptly) {
    const int port = testing::unusedLoopbackPort();  // nothing listens there
    BdSeqStore store("");
    std::string error;
    ASSERT_TRUE(store.load(error));
    Seen seen;
    MqttLink link(settings(port, "edge-d"), store, deathOf, seen.events());
    ASSERT_TRUE(link.start(error)) << error;
    // Time for several refused connections at this back-off.
    std::this_thread::sleep_for(300ms);
    const auto before = std::chrono::steady_clock::now();
    link.stop();
    // The stop may fall within a back-off or an attempt, and must not be held up by either.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_TRUE(seen.ups.empty());
    // Starts at a value other than the expected 0, so a claim that wrote nothing would be noticed.
    std::uint8_t next = 9;
    ASSERT_TRUE(store.claimNext(next, error));
    // Still the first number, so the failed attempts claimed none.
    EXPECT_EQ(next, 0);
}

}  // namespace
}  // namespace tarnel::edge
