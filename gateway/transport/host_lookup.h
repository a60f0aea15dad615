// Host name look-up with a deadline. The C library's look-up cannot be
// interrupted and, with an unreachable name server, blocks for as long as
// its resolver settings say; so a host name is looked up on a thread of its
// own, and the caller stops waiting at its deadline. A look-up given up on
// finishes in the background and frees its own result. Numeric addresses
// are converted at once, without a thread.
#pragma once

#include <netdb.h>

#include <memory>
#include <string>

#include "transport/clock.h"
#include "util/error.h"

namespace tarnel::transport {

struct AddrInfoFree {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

// getaddrinfo's signature; tests put a slow one in its place.
using LookupFunction = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

// At most this many host names are looked up at once; more fail at once.
inline constexpr int kMaxLookups = 64;

// The addresses of `host` for a TCP connection to the numeric `port`. Fails
// with "lookup <host>: <reason>"; "i/o timeout" when the deadline passes.
Error lookupHost(const std::string& host, const std::string& port, Deadline deadline, AddrInfoList& out,
                 LookupFunction lookup = ::getaddrinfo);

}  // namespace tarnel::transport
