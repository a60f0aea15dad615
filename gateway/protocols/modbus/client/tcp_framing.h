// Modbus TCP over a transport link: MBAP framing, a transaction identifier
// counting from 1 per TCP framing, one deadline per exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "protocols/modbus/client/framing.h"
#include "transport/link.h"

namespace tarnel::modbus {

struct TcpSettings {
    std::string address;  // host:port
    std::uint8_t unitId = 1;
    std::chrono::nanoseconds timeout = std::chrono::seconds(5);
    std::chrono::nanoseconds idleTimeout = std::chrono::seconds(10);
};

// One request and its reply on an open stream: the framing without the
// link. `transactionId` is the identifier to use; `written`, if given, is
// set once the whole request has been written.
Error tcpExchange(transport::Stream& s, std::uint16_t transactionId, std::uint8_t unitId,
                  std::chrono::nanoseconds timeout, const Pdu& request, Pdu& reply, bool* written = nullptr);

class TcpFraming final : public Framing {
public:
    explicit TcpFraming(TcpSettings settings);

    Error Connect() override;
    Error Close() override;
    Error Send(const Pdu& request, Pdu& reply, bool& written) override;

    const TcpSettings& settings() const { return settings_; }

private:
    TcpSettings settings_;
    std::shared_ptr<transport::Link> link_;
    std::uint16_t transactionId_ = 0;  // guarded by the link's lock
};

}  // namespace tarnel::modbus
