// Batch writes, in request order: each item's request found by running the
// single form against a client that only records it (value and target
// errors fail the item there, before anything is sent), plain writes merged
// by the plan, each request under the driver's lock for that request alone.
#include "protocols/modbus/batch/plan.h"
#include "protocols/modbus/batch/staged_client.h"
#include "protocols/modbus/driver_base.h"

namespace tarnel::modbus {
namespace {

struct MergedWrite {
    ClientResult r;
    bool deviceFault = false;
};
const Error& errorOf(const MergedWrite& o) { return o.r.err; }
bool mayResend(const MergedWrite& o) { return !o.r.mayHaveActed; }

// The device answered that it did not carry the merged write out (an
// exception such as illegal function, for a device without the multiple
// writes, or illegal data address): each item goes again on its own.
bool refusedWhole(const ClientResult& r) { return r.err && r.exception != 0 && !r.mayHaveActed; }

// A refused merged write keeps the link and falls back at once.
MergedWrite writeRun(ModbusClient* client, const batch::WriteRun& run) {
    if (client == nullptr) return {ClientResult{{}, Error::failure("modbus client is not connected")}, true};
    ClientResult r = run.coils ? client->WriteMultipleCoils(run.start, run.count, run.data)
                               : client->WriteMultipleRegisters(run.start, run.count, run.data);
    const bool fault = r.err && r.sent && !refusedWhole(r);
    return {std::move(r), fault};
}

}  // namespace

std::vector<Error> ModbusDriverBase::WriteMany(std::span<const WriteItem> items) {
    std::vector<Error> out(items.size());
    std::vector<ParsedAddress> parsed(items.size());
    std::vector<batch::WriteStep> steps(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (Error err = ParseAddress(items[i].address, parsed[i])) {
            out[i] = err;
            continue;
        }
        batch::CaptureClient capture;
        WriteOutcome staged = ExecuteWrite(&capture, parsed[i], items[i].value);
        if (!capture.mergeable) {
            steps[i].kind = batch::WriteStep::Kind::Alone;
        } else if (staged.err) {
            out[i] = staged.err;  // refused before anything was sent
        } else {
            steps[i] = batch::WriteStep{batch::WriteStep::Kind::Plain, std::move(*capture.write)};
        }
    }

    std::vector<char> decided(items.size(), 0);
    for (std::size_t i = 0; i < items.size(); ++i) decided[i] = steps[i].kind == batch::WriteStep::Kind::Done;

    // Sends item i as the single form does; false when the rest of the
    // batch cannot go out.
    auto single = [&](std::size_t i) {
        bool linkFailed = false;
        Error turn = batchTurn([&] {
            WriteOutcome o = withRetry<WriteOutcome>([&] {
                if (!client) return ExecuteWrite(nullptr, parsed[i], items[i].value);
                batch::WatchedClient watched(client.get());
                WriteOutcome attempt = ExecuteWrite(&watched, parsed[i], items[i].value);
                linkFailed = watched.linkFailed;
                return attempt;
            });
            out[i] = o.err;
        });
        decided[i] = 1;
        if (turn) out[i] = turn;
        return !turn && !linkFailed;
    };

    const std::vector<batch::WriteRun> runs = batch::planWrites(steps);
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const batch::WriteRun& run = runs[r];
        bool goOn = true;
        if (run.items.size() == 1) {
            goOn = single(run.items.front());
        } else {
            MergedWrite merged;
            Error turn = batchTurn([&] { merged = withRetry<MergedWrite>([&] { return writeRun(client.get(), run); }); });
            if (turn) {
                for (std::size_t i : run.items) out[i] = turn;
                for (std::size_t i : run.items) decided[i] = 1;
                goOn = false;
            } else if (refusedWhole(merged.r)) {
                for (std::size_t i : run.items)
                    if (!(goOn = single(i))) break;
            } else {
                // Each item succeeds, or fails with the text its own write
                // would have had.
                batch::ReplayClient replay(merged.r);
                for (std::size_t i : run.items) out[i] = ExecuteWrite(&replay, parsed[i], items[i].value).err;
                for (std::size_t i : run.items) decided[i] = 1;
                goOn = !(merged.r.err && merged.r.sent && merged.r.exception == 0);
            }
        }
        if (goOn) continue;
        // Nothing more goes out: every item not yet sent says so.
        Error cause;
        for (std::size_t i : run.items)
            if (decided[i] && out[i] && !cause) cause = out[i];
        for (std::size_t rest = r; rest < runs.size(); ++rest)
            for (std::size_t i : runs[rest].items)
                if (!decided[i]) out[i] = notSentAfter(cause);
        break;
    }
    return out;
}

}  // namespace tarnel::modbus
