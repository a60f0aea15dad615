/*
 * Runs single reads, writes and batch exchanges through one sequence: the driver's lock, a live
 * link, the turn on a shared line, then the exchange. One deadline, fixed at the start, bounds
 * both the wait for the lock and the wait for the turn. Single calls go through withRetry and keep
 * lock and turn during its second attempt.
 */
#include "protocols/modbus/driver_base.h"

#include "core/client_presence.h"
#include "protocols/modbus/address.h"

namespace tarnel::modbus {

ReadResult ModbusDriverBase::Read(const std::string& address) {
    const CallDeadline deadline = CallDeadline::from(callWait());
    std::unique_lock<BoundedMutex> lock;
    if (Error err = lockForCall(lock, deadline)) return ReadResult{Value{}, "", err};
    ParsedAddress pa;
    // Parsing before connecting lets a malformed address fail without opening a link.
    if (Error err = ParseAddress(address, pa)) return ReadResult{Value{}, "", err};
    if (Error err = ensureConnected()) return ReadResult{Value{}, "", err};
    // Taken after connecting, since an RTU framing has no bus until then. Declared after the lock,
    // it is released first.
    LineTurn turn;
    if (Error err = takeLineTurn(turn, deadline)) return ReadResult{Value{}, "", err};
    // The client is fetched inside the lambda because a reconnect between attempts can replace it.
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

Error ModbusDriverBase::batchTurn(transport::FunctionRef<void()> exchange, bool askClient) {
    const CallDeadline deadline = CallDeadline::from(callWait());
    std::unique_lock<BoundedMutex> lock;
    if (Error err = lockForCall(lock, deadline, askClient)) return err;
    if (Error err = ensureConnected()) return err;
    LineTurn turn;
    if (Error err = takeLineTurn(turn, deadline)) return err;
    // Nothing is retried here, and the exchange has to report its own failures through what it
    // captures.
    exchange();
    return {};
}

}  // namespace tarnel::modbus
