// ReadMany and WriteMany: every address and value is checked first, each
// bad one answered on its own; the rest go out in the jobs batch_plan.h
// lays out, planned one job at a time against the PDU length in force.
// Each job takes the driver's lock, reconnects and fails as busy or for a
// client that left just as a single read or write does, so single calls on
// the same connection take turns with a batch job by job.
//
// An item the controller refuses answers what the single form answers and
// clears the link, as the single form does; the next job reconnects. A job
// that fails as a whole (the link, a reply that does not answer it) answers
// its items with that failure and ends the batch: the items after it are
// not sent and say so. A failure before a job is sent (busy, client gone,
// reconnect) answers every item left with that failure, which says
// nothing was sent.
#include <array>

#include "protocols/s7/address.h"
#include "protocols/s7/batch_plan.h"
#include "protocols/s7/coerce.h"
#include "protocols/s7/layout_codec.h"
#include "protocols/s7/s7.h"

namespace tarnel::s7 {
namespace {

ReadPoint readPoint(const ParsedAddress& a, bool alone) {
    return ReadPoint{static_cast<std::uint16_t>(a.db), static_cast<std::uint32_t>(a.offset),
                     static_cast<std::uint32_t>(layoutSize(a.layout)), alone};
}

// A write checked and encoded, ready to go out.
struct ReadyWrite {
    std::size_t index = 0;  // in the batch
    ParsedAddress address;
    std::array<std::uint8_t, 4> bytes{};  // non-bit layouts
    bool on = false;                      // a bit
};

// The single form's checks in its order: address, bit, range, value.
Error prepareWrite(const WriteItem& item, ReadyWrite& out) {
    ParsedAddress& a = out.address;
    if (Error err = ParseWriteAddress(item.address, a)) return err;
    if (a.layout == Layout::DBX) {
        if (Error err = CheckWriteBit(a)) return err;
    }
    if (Error err = CheckAddressRange(a)) return err;
    if (a.layout == Layout::DBX) return coerceBool(item.value, out.on);
    return encodeValue(a, item.value, out.bytes.data());
}

WritePoint writePoint(const ParsedAddress& a) {
    return WritePoint{static_cast<std::uint16_t>(a.db), static_cast<std::uint32_t>(a.offset),
                      static_cast<std::uint32_t>(layoutSize(a.layout)), a.layout == Layout::DBX};
}

}  // namespace

std::vector<ReadResult> S7Driver::ReadMany(std::span<const std::string> addresses) {
    std::vector<ReadResult> out(addresses.size());
    std::vector<ParsedAddress> parsed(addresses.size());
    std::vector<bool> alone(addresses.size(), false);
    std::vector<std::size_t> pending;  // addresses still to read, in order
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        Error err = ParseReadAddress(addresses[i], parsed[i]);
        if (!err) err = CheckAddressRange(parsed[i]);
        if (err) out[i].err = err;
        else pending.push_back(i);
    }

    while (!pending.empty()) {
        std::unique_lock<BoundedMutex> lock;
        Error before = lockForCall(lock, CallDeadline::from(callWait()));
        if (!before) before = ensureConnected();
        if (before) {
            for (std::size_t i : pending) out[i].err = before;
            break;
        }
        std::vector<ReadPoint> points;
        for (std::size_t i : pending) points.push_back(readPoint(parsed[i], alone[i]));
        const PlannedJob job = planReads(points, client->jobLength()).front();

        std::vector<wire::DbArea> areas;
        std::vector<wire::Bytes> bytes;
        for (const PlannedItem& item : job) {
            areas.push_back(item.area);
            bytes.emplace_back(item.area.count);
        }
        std::vector<std::span<std::uint8_t>> into(bytes.begin(), bytes.end());
        std::vector<Error> refused(job.size());
        const Error failed = client->ReadItems(areas, into, refused).wrap("failed to read DB");
        bool anyRefused = false;
        for (const Error& r : refused) anyRefused = anyRefused || static_cast<bool>(r);
        if (failed || anyRefused) connected = false;
        lock.unlock();

        std::vector<bool> done(pending.size(), false);
        for (std::size_t k = 0; k < job.size(); ++k) {
            const PlannedItem& item = job[k];
            for (std::size_t p : item.points) {
                const std::size_t i = pending[p];
                if (failed) {
                    out[i].err = failed;
                } else if (refused[k] && item.points.size() > 1) {
                    // Asked again on its own: a neighbour may be what the
                    // controller refused.
                    alone[i] = true;
                    continue;
                } else if (refused[k]) {
                    out[i].err = refused[k].wrap("failed to read DB");
                } else {
                    const std::size_t at = parsed[i].offset - item.area.start;
                    out[i].value = decodeValue(parsed[i], bytes[k].data() + at, out[i].dataType);
                }
                done[p] = true;
            }
        }
        std::vector<std::size_t> left;
        for (std::size_t p = 0; p < pending.size(); ++p) {
            if (done[p]) continue;
            if (failed) out[pending[p]].err = notSentAfter(failed);
            else left.push_back(pending[p]);
        }
        pending = std::move(left);
    }
    return out;
}

std::vector<Error> S7Driver::WriteMany(std::span<const WriteItem> items) {
    std::vector<Error> out(items.size());
    std::vector<ReadyWrite> ready;
    for (std::size_t i = 0; i < items.size(); ++i) {
        ReadyWrite w;
        w.index = i;
        if (Error err = prepareWrite(items[i], w)) out[i] = err;
        else ready.push_back(w);
    }

    std::size_t next = 0;  // the first write not yet sent
    while (next < ready.size()) {
        std::unique_lock<BoundedMutex> lock;
        Error before = lockForCall(lock, CallDeadline::from(callWait()));
        if (!before) before = ensureConnected();
        if (before) {
            for (std::size_t k = next; k < ready.size(); ++k) out[ready[k].index] = before;
            break;
        }
        std::vector<WritePoint> points;
        for (std::size_t k = next; k < ready.size(); ++k) points.push_back(writePoint(ready[k].address));
        const WriteStep step = planWrites(points, client->jobLength()).front();
        const std::span<const ReadyWrite> run(ready.data() + next, step.count);

        Error failed;
        if (step.bit) {
            const ParsedAddress& a = run[0].address;
            failed = writeBatchBit(static_cast<std::uint16_t>(a.db), static_cast<std::uint32_t>(a.offset), a.bit,
                                   run[0].on, out[run[0].index]);
        } else {
            std::vector<wire::DbArea> areas;
            std::vector<std::span<const std::uint8_t>> from;
            for (const ReadyWrite& w : run) {
                const std::size_t size = layoutSize(w.address.layout);
                areas.push_back(wire::DbArea{static_cast<std::uint16_t>(w.address.db),
                                             static_cast<std::uint32_t>(w.address.offset), size});
                from.emplace_back(w.bytes.data(), size);
            }
            std::vector<Error> refused(run.size());
            failed = client->WriteItems(areas, from, refused).wrap("failed to write S7 DB");
            for (std::size_t k = 0; k < run.size(); ++k) {
                out[run[k].index] = failed ? failed : refused[k].wrap("failed to write S7 DB");
                if (out[run[k].index]) connected = false;
            }
        }
        lock.unlock();
        next += step.count;
        if (failed) {
            for (std::size_t k = next; k < ready.size(); ++k) out[ready[k].index] = notSentAfter(failed);
            break;
        }
    }
    return out;
}

Error S7Driver::writeBatchBit(std::uint16_t db, std::uint32_t offset, int bit, bool on, Error& result) {
    std::uint8_t byte = 0;
    const wire::DbArea area{db, offset, 1};
    Error refused[1];
    std::span<std::uint8_t> into[1] = {{&byte, 1}};
    Error failed = client->ReadItems({&area, 1}, into, refused);
    if (failed || refused[0]) {
        connected = false;
        result = (failed ? failed : refused[0]).wrap("failed to read DB for modifying bit");
        return failed ? result : Error{};
    }
    const auto mask = static_cast<std::uint8_t>(1u << bit);
    byte = on ? static_cast<std::uint8_t>(byte | mask) : static_cast<std::uint8_t>(byte & ~mask);
    std::span<const std::uint8_t> from[1] = {{&byte, 1}};
    failed = client->WriteItems({&area, 1}, from, refused);
    if (failed || refused[0]) {
        connected = false;
        result = (failed ? failed : refused[0]).wrap("failed to write modified bit back");
        return failed ? result : Error{};
    }
    result = {};
    return {};
}

}  // namespace tarnel::s7
