/*
 * Decodes payload bytes by walking key/value pairs with a Cursor and storing views into the input,
 * so the input must outlive whatever is returned or visited. Each reader splits a key into field
 * number and wire type, takes the fields it wants and skips the rest. A metric's data set is only
 * gathered as raw bodies while metrics are visited; read_dataset expands those bodies when a
 * caller wants the columns and rows. No reader checks bounds, so bytes that check_payload_wire has
 * not accepted can send a cursor past its end.
 */
#include "payload_view.h"

#include <bit>
#include <cstring>

namespace brevmark::sparkplug_b {
namespace {

static_assert(std::endian::native == std::endian::little, "fixed-width values are read as little-endian");

// The input is known to be well formed: no bounds or length checks here.
class Cursor {
public:
    explicit Cursor(Bytes bytes)
        : p_(reinterpret_cast<const std::uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

    bool more() const { return p_ < end_; }

    std::uint64_t varint() {
        std::uint64_t result = *p_ & 0x7F;
        if (!(*p_++ & 0x80)) return result;
        // Seven bits come per byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300. The
        // loop has no cap of its own; it relies on the checked limit of ten bytes, where shift
        // reaches 63.
        for (int shift = 7;; shift += 7) {
            std::uint8_t byte = *p_++;
            result |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
            if (!(byte & 0x80)) return result;
        }
    }

    Bytes length_delimited() {
        std::uint64_t n = varint();
        Bytes out(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return out;
    }

    float fixed32() {
        float f;
        std::memcpy(&f, p_, 4);
        p_ += 4;
        return f;
    }

    double fixed64() {
        double d;
        std::memcpy(&d, p_, 8);
        p_ += 8;
        return d;
    }

    // Skips the value of a field, groups up to their end marker.
    void skip(std::uint32_t wire) {
        // Counts open groups. A plain value leaves the count at 0 and returns after one round; a
        // start marker keeps the loop reading keys and values until its end marker brings the
        // count back to 0. End markers are not matched by field number here, since the checker has
        // already paired them.
        int groups = 0;
        for (;;) {
            switch (wire) {
                case 0: varint(); break;
                case 1: p_ += 8; break;
                case 2: length_delimited(); break;
                case 3: ++groups; break;
                case 4: --groups; break;
                case 5: p_ += 4; break;
            }
            if (groups == 0) return;
            wire = static_cast<std::uint32_t>(varint() & 7);
        }
    }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

// Reads one oneof member into value; field numbers are those of the message
// at hand, mapped to members by the caller's table.
void set_member(ValueView& value, ValueView::Member member, Cursor& in, std::uint32_t wire) {
    using M = ValueView::Member;
    if (member == M::DataSet) {
        Bytes body = in.length_delimited();
        // Bodies merge only while the data set stays the set member. For data set A, a string,
        // then data set B, only B remains, because the string replaced A.
        if (value.member != M::DataSet) value.dataset_parts.clear();
        value.dataset_parts.push_back(body);
        value.member = M::DataSet;
        return;
    }
    // Only member says which content counts: integer, text and the others may still hold what a
    // replaced member left there.
    value.member = member;
    switch (member) {
        // A varint wider than 32 bits keeps its low half, as protobuf does for 32-bit fields:
        // 0x100000005 reads as 5.
        case M::Int: value.integer = in.varint() & 0xFFFFFFFFu; break;
        case M::Long: value.integer = in.varint(); break;
        case M::Boolean: value.integer = in.varint() != 0; break;
        case M::Float: value.single = in.fixed32(); break;
        case M::Double: value.dbl = in.fixed64(); break;
        case M::String:
        case M::Bytes: value.text = in.length_delimited(); break;
        default: in.skip(wire); break;  // Template, Extension: content not shown
    }
}

void read_metric(Bytes body, MetricView& metric) {
    using M = ValueView::Member;
    // Indexed by field number minus 10, so the order must follow fields 10 to 19 of Metric: field
    // 12 picks entry 2, Float.
    static constexpr M members[] = {M::Int,    M::Long,    M::Float,   M::Double,   M::Boolean,
                                    M::String, M::Bytes,   M::DataSet, M::Template, M::Extension};
    // The caller passes the same MetricView for every metric, so anything the last one set must be
    // undone here, or a metric without a name would show its predecessor's. Clearing member is
    // enough for the scalar contents.
    metric.name.reset();
    metric.alias.reset();
    metric.datatype.reset();
    metric.value.member = M::None;
    metric.value.dataset_parts.clear();
    Cursor in(body);
    while (in.more()) {
        std::uint64_t key = in.varint();
        std::uint32_t number = static_cast<std::uint32_t>(key >> 3);
        std::uint32_t wire = static_cast<std::uint32_t>(key & 7);
        if (number == 1) metric.name = in.length_delimited();
        else if (number == 2) metric.alias = in.varint();
        else if (number == 4) metric.datatype = static_cast<std::uint32_t>(in.varint());
        else if (number >= 10 && number <= 19) set_member(metric.value, members[number - 10], in, wire);
        else in.skip(wire);
    }
}

ValueView read_cell(Bytes body) {
    using M = ValueView::Member;
    // Cells number their members from 1, so field 4 picks entry 3, Double. A cell with no member
    // set comes back as None.
    static constexpr M members[] = {M::Int, M::Long, M::Float, M::Double, M::Boolean, M::String, M::Extension};
    ValueView cell;
    Cursor in(body);
    while (in.more()) {
        std::uint64_t key = in.varint();
        std::uint32_t number = static_cast<std::uint32_t>(key >> 3);
        std::uint32_t wire = static_cast<std::uint32_t>(key & 7);
        if (number >= 1 && number <= 7) set_member(cell, members[number - 1], in, wire);
        else in.skip(wire);
    }
    return cell;
}

}  // namespace

PayloadHead read_payload_head(Bytes payload) {
    PayloadHead head;
    Cursor in(payload);
    // Goes through the whole payload because timestamp and seq may follow the metrics; metrics are
    // stepped over by their length without being opened.
    while (in.more()) {
        std::uint64_t key = in.varint();
        std::uint32_t number = static_cast<std::uint32_t>(key >> 3);
        std::uint32_t wire = static_cast<std::uint32_t>(key & 7);
        if (number == 1) head.timestamp = in.varint();
        else if (number == 3) head.seq = in.varint();
        else in.skip(wire);
    }
    return head;
}

void for_each_metric(Bytes payload, const std::function<void(const MetricView&)>& visit) {
    MetricView metric;
    Cursor in(payload);
    while (in.more()) {
        std::uint64_t key = in.varint();
        std::uint32_t wire = static_cast<std::uint32_t>(key & 7);
        if ((key >> 3) == 2) {
            read_metric(in.length_delimited(), metric);
            visit(metric);
        } else {
            in.skip(wire);
        }
    }
}

DataSetView read_dataset(const std::vector<Bytes>& parts) {
    DataSetView dataset;
    // All parts fill one result, so columns and rows of later bodies are appended: two bodies with
    // one column each give two columns. Row lengths are not compared with the column count.
    for (Bytes part : parts) {
        Cursor in(part);
        while (in.more()) {
            std::uint64_t key = in.varint();
            std::uint32_t number = static_cast<std::uint32_t>(key >> 3);
            std::uint32_t wire = static_cast<std::uint32_t>(key & 7);
            if (number == 2) {
                dataset.columns.push_back(in.length_delimited());
            } else if (number == 4) {
                // The reference stays valid while the cells are read, as no other row is added
                // until this one is done. A row without elements still yields an empty row.
                auto& row = dataset.rows.emplace_back();
                Cursor cells(in.length_delimited());
                while (cells.more()) {
                    std::uint64_t cell_key = cells.varint();
                    if ((cell_key >> 3) == 1) row.push_back(read_cell(cells.length_delimited()));
                    else cells.skip(static_cast<std::uint32_t>(cell_key & 7));
                }
            } else {
                in.skip(wire);
            }
        }
    }
    return dataset;
}

}  // namespace brevmark::sparkplug_b
