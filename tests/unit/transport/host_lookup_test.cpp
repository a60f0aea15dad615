// Host name look-up with a deadline: numeric addresses at once, a name
// server that never answers given up on at the deadline, and a look-up
// given up on that finishes later without leaking its result.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "transport/host_lookup.h"
#include "transport/tcp_stream.h"
#include "wire_peer.h"

namespace tarnel::transport {
namespace {

using namespace std::chrono_literals;
using tarnel::testing::eventually;

std::atomic<int> calls{0};
std::atomic<int> numericCalls{0};
std::atomic<int> slowFinished{0};

// Numeric requests go to the C library; names take 800 ms and then resolve
// to 127.0.0.1.
int slowLookup(const char* host, const char* port, const addrinfo* hints, addrinfo** out) {
    ++calls;
    if (hints->ai_flags & AI_NUMERICHOST) {
        ++numericCalls;
        return ::getaddrinfo(host, port, hints, out);
    }
    std::this_thread::sleep_for(800ms);
    const int rc = ::getaddrinfo("127.0.0.1", port, hints, out);
    ++slowFinished;
    return rc;
}

int failingLookup(const char* host, const char* port, const addrinfo* hints, addrinfo** out) {
    if (hints->ai_flags & AI_NUMERICHOST) return ::getaddrinfo(host, port, hints, out);
    return EAI_NONAME;
}

TEST(HostLookup, NumericAddressesNeedNoNameService) {
    for (const char* host : {"127.0.0.1", "::1"}) {
        calls = 0;
        numericCalls = 0;
        AddrInfoList list;
        ASSERT_FALSE(lookupHost(host, "502", deadlineAfter(1s), list, slowLookup)) << host;
        ASSERT_TRUE(list);
        EXPECT_EQ(calls.load(), 1);
        EXPECT_EQ(numericCalls.load(), 1);
    }
}

TEST(HostLookup, ASlowNameIsGivenUpAtTheDeadlineAndFreedWhenItFinishes) {
    slowFinished = 0;
    AddrInfoList list;
    Error err = lookupHost("plc-7.example", "502", deadlineAfter(100ms), list, slowLookup);
    EXPECT_EQ(err.text(), "lookup plc-7.example: i/o timeout");
    EXPECT_EQ(slowFinished.load(), 0) << "answered before the look-up ended";
    EXPECT_FALSE(list);
    // The abandoned look-up ends on its own; its result is freed there (the
    // leak checker of the sanitizer build sees it otherwise).
    EXPECT_TRUE(eventually([] { return slowFinished.load() == 1; }));

    // With time enough, the same look-up answers.
    err = lookupHost("plc-7.example", "502", deadlineAfter(5s), list, slowLookup);
    EXPECT_FALSE(err) << err.text();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->ai_socktype, SOCK_STREAM);
}

TEST(HostLookup, FailuresNameTheHostAndTheReason) {
    AddrInfoList list;
    EXPECT_EQ(lookupHost("plc-7.example", "502", deadlineAfter(1s), list, failingLookup).text(),
              std::string("lookup plc-7.example: ") + gai_strerror(EAI_NONAME));
}

// The real resolver against a name server on this machine that never
// answers: in a private mount and network namespace, /etc/resolv.conf names
// 127.0.0.1, where a UDP socket takes queries and stays silent. Without
// the bound the C library would wait 2 × 5 s. Skipped where namespaces
// cannot be made (no privilege).
TEST(HostLookup, ASilentNameServerFailsTheConnectAtItsTimeout) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) ::_exit(77);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
        char conf[] = "/tmp/resolv-XXXXXX";
        const int cfd = ::mkstemp(conf);
        const char text[] = "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n";
        if (cfd < 0 || ::write(cfd, text, sizeof text - 1) != sizeof text - 1) ::_exit(3);
        ::close(cfd);
        if (::mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) ::_exit(77);
        ::unlink(conf);
        const int ctl = ::socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
        ifr.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
        if (::ioctl(ctl, SIOCSIFFLAGS, &ifr) != 0) ::_exit(77);
        const int dns = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(dns, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(4);

        // The resolver itself would give up with "Temporary failure in name
        // resolution" after 10 s; the i/o timeout is the connect's bound.
        TcpStream s("plc-7.example:502");
        Error err = s.open(deadlineAfter(300ms));
        if (err.text() != "dial tcp plc-7.example:502: lookup plc-7.example: i/o timeout") {
            std::fprintf(stderr, "got: %s\n", err.text().c_str());
            ::_exit(5);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private namespaces here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tarnel::transport
