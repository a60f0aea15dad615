#include "protocols/modbus/driver_base.h"

#include "core/client_presence.h"
#include "protocols/modbus/address.h"

namespace tarnel::modbus {
namespace {
const Error& errorOf(const ReadOutcome& o) { return o.result.err; }
const Error& errorOf(const WriteOutcome& o) { return o.err; }
// Reads may always be sent again; a write only when the device cannot have
// carried out the first one.
bool mayResend(const ReadOutcome&) { return true; }
bool mayResend(const WriteOutcome& o) { return !o.mayHaveActed; }
}  // namespace

// One attempt; on a failure that involved the device or the link, drop the
// link, reconnect and try once more, unless it is a write the device may
// have carried out already, or the client has left. Failures found before
// anything was sent are answered at once and leave the link alone.
template <class Outcome, class Run>
Outcome ModbusDriverBase::withRetry(Run run) {
    Outcome first = run();
    if (!errorOf(first) || !first.deviceFault) return first;
    connected = false;
    if (!mayResend(first) || !clientStillWaiting()) return first;  // the next call reconnects
    if (ensureConnected()) return first;  // the reconnect error stays unreported
    Outcome second = run();
    if (errorOf(second) && second.deviceFault) connected = false;
    return second;
}

ReadResult ModbusDriverBase::Read(const std::string& address) {
    const CallDeadline deadline = CallDeadline::from(callWait());
    std::unique_lock<BoundedMutex> lock;
    if (Error err = lockForCall(lock, deadline)) return ReadResult{Value{}, "", err};
    ParsedAddress pa;
    if (Error err = ParseAddress(address, pa)) return ReadResult{Value{}, "", err};
    if (Error err = ensureConnected()) return ReadResult{Value{}, "", err};
    LineTurn turn;
    if (Error err = takeLineTurn(turn, deadline)) return ReadResult{Value{}, "", err};
    return withRetry<ReadOutcome>([&] { return ExecuteRead(client.get(), pa); }).result;
}

Error ModbusDriverBase::Write(const std::string& address, const Value& value) {
    const CallDeadline deadline = CallDeadline::from(callWait());
    std::unique_lock<BoundedMutex> lock;
    if (Error err = lockForCall(lock, deadline)) return err;
    ParsedAddress pa;
    if (Error err = ParseAddress(address, pa)) return err;
    if (Error err = ensureConnected()) return err;
    LineTurn turn;
    if (Error err = takeLineTurn(turn, deadline)) return err;
    return withRetry<WriteOutcome>([&] { return ExecuteWrite(client.get(), pa, value); }).err;
}

}  // namespace tarnel::modbus
