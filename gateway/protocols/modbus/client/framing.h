// The framing over a transport: puts one request PDU on the wire in its
// framing and gives back the reply PDU. The request client sits on top of
// one; the TCP (MBAP over a TCP link) and RTU (CRC frames on a serial bus)
// framings implement it.
#pragma once

#include "protocols/modbus/client/pdu.h"

namespace tarnel::modbus {

class Framing {
public:
    virtual ~Framing() = default;
    // Opens the connection or port now.
    virtual Error Connect() = 0;
    // Closes it if open and reports the close's result.
    virtual Error Close() = 0;
    // One request and its reply, with the framing's checks. `written` is
    // set once the whole request has gone out to the device: a failure
    // before that (no connection, the write failed) cannot have reached it,
    // a failure after it (no reply in time, the reply lost or malformed)
    // may have.
    virtual Error Send(const Pdu& request, Pdu& reply, bool& written) = 0;
};

}  // namespace tarnel::modbus
