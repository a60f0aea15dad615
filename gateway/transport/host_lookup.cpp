/*
 * Resolves a host for a TCP connection without holding the caller past its deadline on a name
 * service. lookupHost first tries the text as a numeric address, then starts a detached thread
 * that runs Pending::run. Thread and caller share a Pending, whose mutex decides whether the
 * result is handed over or the look-up was abandoned first.
 */
#include "transport/host_lookup.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fmt/format.h>
#include <mutex>
#include <system_error>
#include <thread>

#include "transport/fd_wait.h"

namespace tarnel::transport {
namespace {

std::atomic<int> lookupsUnderWay{0};

addrinfo hintsFor(int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | flags;
    return hints;
}

// errno carries the reason for EAI_SYSTEM alone; other codes have their own texts.
std::string reasonOf(int rc, int sysErr) { return rc == EAI_SYSTEM ? errnoText(sysErr) : gai_strerror(rc); }

// One look-up shared by its thread and its caller; whoever is last to let
// go frees it, and a result nobody waits for any more is freed by the
// thread.
struct Pending {
    // Own copies, since the thread may still use them after the caller has returned.
    std::string host, port;
    LookupFunction lookup;
    std::mutex mu;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;
    int rc = 0;
    int sysErr = 0;
    addrinfo* list = nullptr;

    void run() {
        const addrinfo hints = hintsFor(0);
        addrinfo* got = nullptr;
        const int r = lookup(host.c_str(), port.c_str(), &hints, &got);
        // errno belongs to this thread and later calls may change it, so it is saved for the
        // caller at once.
        const int e = errno;
        // Counted down when the look-up itself returns, so an abandoned one keeps its place until
        // then.
        --lookupsUnderWay;
        std::lock_guard lock(mu);
        if (abandoned) {
            if (r == 0 && got) ::freeaddrinfo(got);
            return;
        }
        rc = r;
        sysErr = e;
        list = got;
        done = true;
        finished.notify_one();
    }
};

}  // namespace

Error lookupHost(const std::string& host, const std::string& port, Deadline deadline, AddrInfoList& out,
                 LookupFunction lookup) {
    auto fail = [&](const std::string& why) { return Error::failure(fmt::format("lookup {}: {}", host, why)); };

    // A numeric address needs no name service.
    const addrinfo numeric = hintsFor(AI_NUMERICHOST);
    addrinfo* list = nullptr;
    const int rc = lookup(host.c_str(), port.c_str(), &numeric, &list);
    if (rc == 0) {
        out.reset(list);
        return {};
    }
    // EAI_NONAME here means the text is not a numeric address, and the name look-up goes on; other
    // errors are final.
    if (rc != EAI_NONAME) return fail(reasonOf(rc, errno));

    // Counting first and checking after keeps simultaneous callers within the limit: the 65th sees
    // 65, takes its count back and fails.
    if (++lookupsUnderWay > kMaxLookups) {
        --lookupsUnderWay;
        return fail("too many look-ups under way");
    }
    auto pending = std::make_shared<Pending>();
    pending->host = host;
    pending->port = port;
    pending->lookup = lookup;
    try {
        std::thread([pending] { pending->run(); }).detach();
    } catch (const std::system_error& e) {
        --lookupsUnderWay;
        return fail(fmt::format("no thread: {}", e.what()));
    }

    std::unique_lock lock(pending->mu);
    // The condition is checked once more at the deadline, under the lock, so a result that has
    // just arrived is still used.
    if (!pending->finished.wait_until(lock, deadline, [&] { return pending->done; })) {
        pending->abandoned = true;
        return fail("i/o timeout");
    }
    if (pending->rc != 0) return fail(reasonOf(pending->rc, pending->sysErr));
    out.reset(pending->list);
    pending->list = nullptr;
    return {};
}

}  // namespace tarnel::transport
