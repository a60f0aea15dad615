// One Modbus read or write for a parsed address, over the calling driver's
// client. Shared by the TCP and the RTU driver, which hold their own lock.
#pragma once

#include "core/driver.h"
#include "protocols/modbus/address.h"
#include "protocols/modbus/client/client.h"

namespace tarnel::modbus {

// `deviceFault` is true when the failure involved the device or the link (a
// transport error, a malformed or exception reply, no client): the drivers
// drop the link, reconnect and try once more. It is false for failures found
// before anything was sent (a value of the wrong kind, an unsupported type, a
// quantity the client refuses): those are answered at once.
struct ReadOutcome {
    ReadResult result;
    bool deviceFault = false;
};

// `mayHaveActed` is true when the write went out and no answer says the
// device did not carry it out (no reply in time, the reply lost or
// malformed): such a write is never sent again.
struct WriteOutcome {
    Error err;
    bool deviceFault = false;
    bool mayHaveActed = false;
};

// For the drivers' retry rule: reads may always be sent again; a write only
// when the device cannot have carried out the first one.
inline const Error& errorOf(const ReadOutcome& o) { return o.result.err; }
inline const Error& errorOf(const WriteOutcome& o) { return o.err; }
inline bool mayResend(const ReadOutcome&) { return true; }
inline bool mayResend(const WriteOutcome& o) { return !o.mayHaveActed; }

ReadOutcome ExecuteRead(ModbusClient* client, const ParsedAddress& pa);
// What ExecuteRead makes of the data of a successful reply to the read of
// `pa`: the value, or the failure of a reply too short for it.
ReadOutcome DecodeRead(const ParsedAddress& pa, std::span<const std::uint8_t> data);
WriteOutcome ExecuteWrite(ModbusClient* client, const ParsedAddress& pa, const Value& value);

}  // namespace tarnel::modbus
