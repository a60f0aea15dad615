// The shared serial bus: the registry of buses by device path, the line
// settings check when sharing, and the exchanges on the shared port.
#include "protocols/modbus/client/serial_bus.h"

#include <fmt/format.h>
#include <map>
#include <mutex>

#include "transport/serial_stream.h"

namespace tarnel::modbus {
namespace {

struct Registry {
    std::mutex mu;
    std::map<std::string, std::weak_ptr<SerialBus>, std::less<>> buses;  // by device path
};

Registry& registry() {
    static Registry r;
    return r;
}

bool sameLine(const transport::SerialConfig& a, const transport::SerialConfig& b) {
    return a.baudRate == b.baudRate && a.dataBits == b.dataBits && a.parity == b.parity && a.stopBits == b.stopBits;
}

std::string lineText(const transport::SerialConfig& c) {
    return fmt::format("baud {}, data bits {}, parity {}, stop bits {}", c.baudRate, c.dataBits, c.parity,
                       c.stopBits);
}

}  // namespace

SerialBus::SerialBus(transport::SerialConfig cfg, std::chrono::nanoseconds openTimeout, std::chrono::nanoseconds idle)
    : cfg_(std::move(cfg)),
      link_(transport::Link::make(std::make_unique<transport::SerialStream>(cfg_), openTimeout, idle)),
      line_{transport::characterTime(cfg_), RtuFraming::frameGap(cfg_)} {}

SerialBus::Acquired SerialBus::acquire(const transport::SerialConfig& cfg, std::chrono::nanoseconds openTimeout,
                                       std::chrono::nanoseconds idle) {
    // Settings first: a port is never touched with settings it cannot take.
    termios tio{};
    if (Error err = transport::makeTermios(cfg, tio)) return Acquired{nullptr, err};

    std::shared_ptr<SerialBus> bus;  // outlives the lock: a last reference never drops under it
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.buses.find(cfg.device);
    if (it != r.buses.end()) bus = it->second.lock();
    if (bus) {
        if (!sameLine(bus->cfg_, cfg)) {
            return Acquired{nullptr, Error::failure(fmt::format(
                                         "serial: {} is in use with {}; cannot share it with {}", cfg.device,
                                         lineText(bus->cfg_), lineText(cfg)))};
        }
        return Acquired{bus, {}};
    }
    bus = std::make_shared<SerialBus>(cfg, openTimeout, idle);
    r.buses.insert_or_assign(cfg.device, bus);
    return Acquired{bus, {}};
}

Error SerialBus::open() {
    return link_->exchange([](transport::Stream&) { return Error{}; });
}

Error SerialBus::exchange(std::uint8_t slaveId, std::chrono::nanoseconds timeout, const Pdu& request, Pdu& reply,
                         bool& written) {
    return link_->exchange(
        [&](transport::Stream& s) { return rtuExchange(s, line_, slaveId, timeout, request, reply, &written); });
}

}  // namespace tarnel::modbus
