/*
 * Groups the points of a batch into device requests without sending anything. Reads may be
 * reordered, so they are sorted by table and address and swept once, each item either extending
 * the last span or starting a new one. Writes are walked in their given order, and only a direct
 * continuation of the last run joins it. In both, `open` tells whether the last group may still
 * grow, and the stored indices lead from a request back to the caller's items.
 */
#include "protocols/modbus/batch/plan.h"

#include <algorithm>

#include "protocols/modbus/client/pdu.h"

namespace tarnel::modbus::batch {
namespace {

// The order of the tables in a plan.
std::uint8_t tableRank(std::string_view table) {
    // Bit tables must keep ranks below 2, because planReads tells bits from registers by that.
    if (table == "coil") return 0;
    if (table == "discrete") return 1;
    if (table == "hr") return 2;
    return 3;
}

}  // namespace

std::vector<ReadSpan> planReads(std::span<const std::optional<ParsedAddress>> items) {
    // By table, then address, then place in the batch: one integer each.
    std::vector<std::uint64_t> keys;
    // Rank sits from bit 56, address from bit 32 and index in the low 32 bits, so plain integer
    // order sorts by all three. Register 100 in "hr" as item 3 is 2<<56 | 100<<32 | 3. Items
    // without a value get no key and so no span.
    keys.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i]) keys.push_back(std::uint64_t{tableRank(items[i]->Prefix)} << 56 |
                                     std::uint64_t{items[i]->Address} << 32 | i);
    if (!std::is_sorted(keys.begin(), keys.end())) std::sort(keys.begin(), keys.end());

    std::vector<ReadSpan> spans;
    bool open = false;  // whether spans.back() may take more items
    std::uint64_t openRank = 0;
    for (std::uint64_t key : keys) {
        const std::size_t i = static_cast<std::size_t>(key & 0xFFFFFFFFu);
        const std::uint64_t rank = key >> 56;
        const ParsedAddress& pa = *items[i];
        const bool bits = rank < 2;
        const std::size_t limit = bits ? limit::kReadBits : limit::kReadRegisters;
        const std::size_t gap = bits ? kBitGap : kRegisterGap;
        // Closing the span keeps later items from joining a request that is to go out exactly as
        // its single read.
        if (pa.Length == 0 || pa.Length > limit) {
            spans.push_back(ReadSpan{pa.Prefix, pa.Address, pa.Length, {i}});
            open = false;
            continue;
        }
        // Widened to size_t so that an end past 65,535 does not wrap to a small number.
        const std::size_t first = pa.Address;
        const std::size_t end = first + pa.Length;
        if (open) {
            ReadSpan& s = spans.back();
            const std::size_t spanEnd = std::size_t{s.start} + s.count;
            // The maximum matters when a long earlier item reaches past this one, which must not
            // shorten the span.
            const std::size_t newEnd = std::max(spanEnd, end);
            // With hr 100 of length 2 open, its end is 102 and the gap 16: an item at 118 of
            // length 2 joins and makes the count 20, one at 119 starts a new span. Overlapping and
            // repeated addresses join as well.
            if (openRank == rank && first <= spanEnd + gap && newEnd - s.start <= limit) {
                s.count = static_cast<std::uint16_t>(newEnd - s.start);
                s.items.push_back(i);
                continue;
            }
        }
        spans.push_back(ReadSpan{pa.Prefix, pa.Address, pa.Length, {i}});
        open = true;
        openRank = rank;
    }
    return spans;
}

namespace {

bool coilWrite(std::uint8_t function) { return function == 5 || function == 15; }

// Appends `w`'s coils to a packed run of `count` coils.
void appendBits(Bytes& packed, std::size_t count, const PlainWrite& w) {
    for (std::size_t k = 0; k < w.quantity; ++k) {
        // Function 5 carries its state as a whole byte, function 15 as packed bits, lowest bit
        // first.
        const bool on = w.function == 5 ? w.data.at(0) != 0 : ((w.data.at(k / 8) >> (k % 8)) & 1) != 0;
        const std::size_t at = count + k;
        // With 7 coils packed, the next goes to bit 7 of byte 0, and the one after it, at 8, adds
        // a zeroed byte.
        if (at / 8 >= packed.size()) packed.push_back(0);
        if (on) packed[at / 8] |= static_cast<std::uint8_t>(1u << (at % 8));
    }
}

}  // namespace

std::vector<WriteRun> planWrites(std::span<const WriteStep> steps) {
    std::vector<WriteRun> runs;
    bool open = false;  // whether runs.back() is a run of plain writes that may grow
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const WriteStep& step = steps[i];
        if (step.kind == WriteStep::Kind::Done) continue;  // sends nothing, so it breaks no run
        if (step.kind == WriteStep::Kind::Alone) {
            // Only the item index matters in such a run. Closing the open run keeps later writes
            // from being sent ahead of this one.
            runs.push_back(WriteRun{false, 0, 0, {}, {i}});
            open = false;
            continue;
        }
        const PlainWrite& w = step.plain;
        const bool coils = coilWrite(w.function);
        const std::size_t limit = coils ? limit::kWriteCoils : limit::kWriteRegisters;
        if (open) {
            WriteRun& r = runs.back();
            // Only an exact continuation joins. Two writes to register 10 stay two runs, so the
            // second value still arrives last; 10 followed by 11 becomes one run of count 2.
            if (r.coils == coils && std::size_t{r.start} + r.count == w.address && r.count + w.quantity <= limit) {
                if (coils) appendBits(r.data, r.count, w);
                else r.data.insert(r.data.end(), w.data.begin(), w.data.end());
                r.count += w.quantity;
                r.items.push_back(i);
                continue;
            }
        }
        WriteRun r{coils, w.address, 0, {}, {i}};
        // Coils are repacked even for the first write, giving the one-byte form of function 5 and
        // packed data the same layout and leaving unused high bits zero.
        if (coils) appendBits(r.data, 0, w);
        else r.data = w.data;
        r.count = w.quantity;
        runs.push_back(std::move(r));
        open = true;
    }
    return runs;
}

}  // namespace tarnel::modbus::batch
