// Batch reads: the points parsed first (a bad address fails only its own
// item), then one request per span of the plan, each under the driver's
// lock for that request alone. Every item's result comes from the single
// form's own decoding of its part of the reply.
#include "protocols/modbus/batch/plan.h"
#include "protocols/modbus/batch/staged_client.h"
#include "protocols/modbus/driver_base.h"

namespace tarnel::modbus {
namespace {

// One merged read and whether it involved the device, for the retry rule.
struct MergedRead {
    ClientResult r;
    bool deviceFault = false;
};
const Error& errorOf(const MergedRead& o) { return o.r.err; }
bool mayResend(const MergedRead&) { return true; }

// A merged read that the device refused for its range (illegal data address,
// because a gap holds unmapped points, or illegal data value, for a quantity
// the device will not serve): its items are read again one by one.
bool refusedForRange(const ClientResult& r) { return r.err && (r.exception == 2 || r.exception == 3); }

// A span of one item fails and is tried again exactly as its single read;
// a merged span refused for its range keeps the link and falls back instead.
MergedRead readSpan(ModbusClient* client, const batch::ReadSpan& span) {
    if (client == nullptr) return {ClientResult{{}, Error::failure("modbus client is not connected")}, true};
    ClientResult r;
    if (span.table == "coil") r = client->ReadCoils(span.start, span.count);
    else if (span.table == "discrete") r = client->ReadDiscreteInputs(span.start, span.count);
    else if (span.table == "hr") r = client->ReadHoldingRegisters(span.start, span.count);
    else r = client->ReadInputRegisters(span.start, span.count);
    const bool fault = r.err && r.sent && !(span.items.size() > 1 && refusedForRange(r));
    return {std::move(r), fault};
}

// The link failed under the request (no reply, a lost or malformed one), as
// opposed to a refusal or an answer: later requests of the batch would meet
// the same fate.
bool linkFailed(const ClientResult& r) { return r.err && r.sent && r.exception == 0; }

}  // namespace

std::vector<ReadResult> ModbusDriverBase::ReadMany(std::span<const std::string> addresses) {
    std::vector<ReadResult> out(addresses.size());
    std::vector<std::optional<ParsedAddress>> parsed(addresses.size());
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        ParsedAddress pa;
        if (Error err = ParseAddress(addresses[i], pa)) out[i].err = err;
        else parsed[i] = std::move(pa);
    }

    std::vector<batch::ReadSpan> spans = batch::planReads(parsed);
    // Whether the client is still there is asked before the first request
    // and then at most once a millisecond: a read sent just after the client
    // left changes nothing, and the check costs as much as a request's send.
    std::optional<std::chrono::steady_clock::time_point> asked;
    auto askNow = [&] {
        const auto now = std::chrono::steady_clock::now();
        if (asked && now - *asked < std::chrono::milliseconds(1)) return false;
        asked = now;
        return true;
    };
    for (std::size_t s = 0; s < spans.size(); ++s) {
        Error stop;  // set once the rest of the batch cannot be sent
        const batch::ReadSpan span = spans[s];
        MergedRead merged;
        Error turn = batchTurn([&] { merged = withRetry<MergedRead>([&] { return readSpan(client.get(), span); }); },
                               askNow());
        if (turn) {
            for (std::size_t i : span.items) out[i].err = turn;
            stop = turn;
        } else if (span.items.size() > 1 && refusedForRange(merged.r)) {
            // Read again point by point, after the rest of the plan.
            for (std::size_t i : span.items) spans.push_back(batch::ReadSpan{span.table, parsed[i]->Address,
                                                                               parsed[i]->Length, {i}});
            continue;
        } else if (!merged.r.err) {
            // Each point decoded from its part of the reply, as its own read's.
            const bool bits = span.table == "coil" || span.table == "discrete";
            Bytes scratch;
            for (std::size_t i : span.items) {
                const ParsedAddress& pa = *parsed[i];
                out[i] = DecodeRead(pa, batch::partOf(merged.r.data, span.start, bits, pa.Address, pa.Length, scratch))
                             .result;
            }
        } else {
            // Each point fails with the text its own read would have had.
            batch::ReplayClient replay(merged.r);
            for (std::size_t i : span.items) out[i] = ExecuteRead(&replay, *parsed[i]).result;
            if (linkFailed(merged.r)) stop = out[span.items.front()].err;
        }
        if (!stop) continue;
        for (std::size_t rest = s + 1; rest < spans.size(); ++rest)
            for (std::size_t i : spans[rest].items) out[i].err = notSentAfter(stop);
        break;
    }
    return out;
}

}  // namespace tarnel::modbus
