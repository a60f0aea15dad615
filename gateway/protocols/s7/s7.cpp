/*
 * Takes an S7 connect request from its check to a connected driver. The row pairs the check with
 * s7Connector, whose plan carries a callback that builds and connects the driver through
 * NewS7Driver. Absent ports and timeouts are replaced before the driver stores them, so its other
 * methods find positive values there.
 */
#include "protocols/s7/s7.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include "core/device_timeouts.h"
#include "util/log.h"

namespace tarnel::s7 {
namespace {
constexpr std::int64_t kIsoTsapPort = 102;
}  // namespace

std::chrono::nanoseconds requestTimeout(std::chrono::nanoseconds t) {
    return requestTimeoutOr(t, std::chrono::seconds(10));
}

// The default is applied before the doubling: 0 becomes 10 s and gives 20 s, while 3 s gives the
// minimum of 10 s.
std::chrono::nanoseconds idleTimeout(std::chrono::nanoseconds t) { return idleCloseAfter(requestTimeout(t)); }

S7Driver::S7Driver(std::string ip, std::int64_t port, std::int64_t rack, std::int64_t slot,
                   std::chrono::nanoseconds timeout)
    : IP(std::move(ip)), Port(port < 1 ? kIsoTsapPort : port), Rack(rack), Slot(slot), Timeout(requestTimeout(timeout)) {}

std::string S7Driver::dialAddress() const {
    // A bare IPv6 address is all colons; it gets its brackets and the port.
    in6_addr v6;
    // IPv6 is tested first because its colons would pass for a port in the next test. After that,
    // "plc:2000" is kept as it stands and "plc" becomes "plc:102" when Port is 102.
    if (::inet_pton(AF_INET6, IP.c_str(), &v6) == 1) return fmt::format("[{}]:{}", IP, Port);
    if (IP.find(':') != std::string::npos) return IP;
    return fmt::format("{}:{}", IP, Port);
}

CreateResult NewS7Driver(const std::string& ip, std::int64_t port, std::int64_t rack, std::int64_t slot,
                         std::chrono::nanoseconds timeout) {
    auto d = std::make_shared<S7Driver>(ip, port, rack, slot, timeout);
    log::printf("Connecting to Siemens S7 PLC at {}:{} (Rack: {}, Slot: {})", d->IP, d->Port, d->Rack, d->Slot);
    if (Error err = d->Connect()) return CreateResult{nullptr, err};
    return CreateResult{d, {}};
}

ConnectPlan s7Connector(const ConnectReq& req, std::chrono::nanoseconds timeout) {
    // The port is settled before the text is made, so requests with port 0 and port 102 get the
    // same text. The timeout is not part of it.
    std::int64_t port = req.Port < 1 ? kIsoTsapPort : req.Port;
    return ConnectPlan{fmt::format("s7:{}:{}:{}:{}", req.IP, port, req.Rack, req.Slot),
                       [ip = req.IP, port, rack = req.Rack, slot = req.Slot, timeout] {
                           return NewS7Driver(ip, port, rack, slot, timeout);
                       }};
}

std::string rackSlotError(std::int64_t rack, std::int64_t slot) {
    if (rack < 0 || rack > 7) return fmt::format("rack out of range 0-7: {}", rack);
    if (slot < 0 || slot > 31) return fmt::format("slot out of range 0-31: {}", slot);
    return {};
}

ConnectorRow s7Row() {
    return ConnectorRow{s7Connector, [](const ConnectReq& req) {
                            // A port error is reported ahead of a rack or slot error; an empty
                            // text means the request passes.
                            std::string bad = portError(req);
                            return bad.empty() ? rackSlotError(req.Rack, req.Slot) : bad;
                        }};
}

}  // namespace tarnel::s7
