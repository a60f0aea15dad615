// Which requests a batch needs: the merge of reads by table, gap and limit,
// and the merge of plain writes that follow each other in order.
#include <gtest/gtest.h>

#include "fake_client.h"
#include "protocols/modbus/batch/plan.h"

namespace tarnel::modbus::batch {
namespace {

}  // namespace

// Kept outside the unnamed namespace, where argument-dependent lookup would not find it and gtest
// could not use it for failure messages.
void PrintTo(const ReadSpan& s, std::ostream* os) {
    *os << s.table << " " << s.start << "+" << s.count << " items";
    for (std::size_t i : s.items) *os << " " << i;
}

// Leaves out the data bytes, so two runs that differ only in data print alike.
void PrintTo(const WriteRun& r, std::ostream* os) {
    *os << (r.coils ? "coils " : "registers ") << r.start << "+" << r.count << " items";
    for (std::size_t i : r.items) *os << " " << i;
}

namespace {

// An address that does not parse keeps its place as an empty entry, so the item numbers in a plan
// are positions in the original list.
std::vector<std::optional<ParsedAddress>> parsedAll(const std::vector<std::string>& addresses) {
    std::vector<std::optional<ParsedAddress>> out;
    for (const std::string& a : addresses) {
        ParsedAddress pa;
        if (ParseAddress(a, pa)) out.emplace_back();
        else out.emplace_back(pa);
    }
    return out;
}

TEST(ModbusBatchPlan, ReadsMergeByTableGapAndLimit) {
    struct Case {
        const char* name;
        std::vector<std::string> addresses;
        // Spans are expected by table name and then start; the items inside one by address, not by
        // position in the list.
        std::vector<ReadSpan> want;
    };
    // Registers 0 and 17 have 16 unasked registers between them and merge; 0 and 18 have 17 and do
    // not. For bits the limit is 128: coil 129 joins coil 0, but coil 259 has 129 unasked bits
    // before it. A read that would reach 126 registers is cut before the item that does not fit.
    // Quantities 0 and 126 get spans of their own and also keep registers 3 and 5 apart, which
    // would otherwise merge.
    const Case cases[] = {
        {"points of one table in any order",
         {"hr:5", "hr-float:2", "hr:0"},
         {{"hr", 0, 6, {2, 1, 0}}}},
        {"the largest gap is spanned",
         {"hr:0", "hr:17"},
         {{"hr", 0, 18, {0, 1}}}},
        {"one register more is not",
         {"hr:0", "hr:18"},
         {{"hr", 0, 1, {0}}, {"hr", 18, 1, {1}}}},
        {"125 registers fit one request",
         {"hr:0:100", "hr:110", "hr:124"},
         {{"hr", 0, 125, {0, 1, 2}}}},
        {"126 do not",
         {"hr:0:100", "hr:110", "hr-float:124"},
         {{"hr", 0, 111, {0, 1}}, {"hr", 124, 2, {2}}}},
        {"overlapping and repeated points",
         {"hr-double:10", "hr:11", "hr:11", "hr-bit:13:4"},
         {{"hr", 10, 4, {0, 1, 2, 3}}}},
        {"bits span 128 unrequested bits",
         {"coil:0", "coil:129", "coil:259"},
         {{"coil", 0, 130, {0, 1}}, {"coil", 259, 1, {2}}}},
        {"2000 bits fit one request",
         {"di:0:1000", "discrete:1000:1000"},
         {{"discrete", 0, 2000, {0, 1}}}},
        {"tables never mix",
         {"hr:0", "ir:0", "coil:0", "di:0"},
         {{"coil", 0, 1, {2}}, {"discrete", 0, 1, {3}}, {"hr", 0, 1, {0}}, {"ir", 0, 1, {1}}}},
        {"quantities no request carries keep their single read",
         {"hr:3", "hr-string:4:0", "hr:5", "hr:6:126"},
         {{"hr", 3, 1, {0}}, {"hr", 4, 0, {1}}, {"hr", 5, 1, {2}}, {"hr", 6, 126, {3}}}},
        {"items that failed to parse are left out",
         {"hr:1", "nonsense", "hr:2"},
         {{"hr", 1, 2, {0, 2}}}},
    };
    for (const Case& c : cases) {
        const auto parsed = parsedAll(c.addresses);
        EXPECT_EQ(planReads(parsed), c.want) << c.name;
    }
}

WriteStep plain(std::uint8_t function, std::uint16_t address, std::size_t quantity, Bytes data) {
    return WriteStep{WriteStep::Kind::Plain, PlainWrite{function, address, quantity, std::move(data)}};
}
// Leaves no run behind, and writes on either side of it may still merge.
const WriteStep kDone{WriteStep::Kind::Done, {}};
// Becomes a run of count 0 with no data that names only its item, and ends the run before it.
const WriteStep kAlone{WriteStep::Kind::Alone, {}};

TEST(ModbusBatchPlan, WritesMergeOnlyWhileEachStartsWhereTheLastEnded) {
    struct Case {
        const char* name;
        std::vector<WriteStep> steps;
        std::vector<WriteRun> want;
    };
    // In the coil case coil 7 is on, 8 off, 9 to 16 on and 17 off. Packed again from coil 7,
    // lowest bit first, that gives 0b11111101 and then 0b011. Going back to register 0 starts a
    // new run so that the second value for register 1 is written last. 120 and 3 registers fill
    // the limit of 123, so the next adjacent one starts over.
    const Case cases[] = {
        {"adjacent registers, single and multiple",
         {plain(6, 0, 1, {0, 1}), plain(16, 1, 2, {0, 2, 0, 3}), plain(6, 3, 1, {0, 4})},
         {{false, 0, 4, {0, 1, 0, 2, 0, 3, 0, 4}, {0, 1, 2}}}},
        {"a step backwards keeps the order by starting a new request",
         {plain(6, 1, 1, {0, 1}), plain(6, 0, 1, {0, 2}), plain(6, 1, 1, {0, 3})},
         {{false, 1, 1, {0, 1}, {0}}, {false, 0, 2, {0, 2, 0, 3}, {1, 2}}}},
        {"coils pack across single and multiple writes",
         {plain(5, 7, 1, {1}), plain(15, 8, 9, {0b1111'1110, 0b1}), plain(5, 17, 1, {0})},
         {{true, 7, 11, {0b1111'1101, 0b0000'0011}, {0, 1, 2}}}},
        {"registers and coils never mix",
         {plain(6, 0, 1, {0, 1}), plain(5, 1, 1, {1})},
         {{false, 0, 1, {0, 1}, {0}}, {true, 1, 1, {1}, {1}}}},
        {"a read-modify-write breaks a run; a refused item does not",
         {plain(6, 0, 1, {0, 1}), kDone, plain(6, 1, 1, {0, 2}), kAlone, plain(6, 2, 1, {0, 3})},
         {{false, 0, 2, {0, 1, 0, 2}, {0, 2}}, {false, 0, 0, {}, {3}}, {false, 2, 1, {0, 3}, {4}}}},
        {"123 registers at most",
         {plain(16, 0, 120, Bytes(240, 1)), plain(16, 120, 3, Bytes(6, 2)), plain(6, 123, 1, {0, 3})},
         {{false, 0, 123, [] { Bytes b(240, 1); b.insert(b.end(), 6, 2); return b; }(), {0, 1}},
          {false, 123, 1, {0, 3}, {2}}}},
    };
    for (const Case& c : cases) EXPECT_EQ(planWrites(c.steps), c.want) << c.name;
}

}  // namespace
}  // namespace tarnel::modbus::batch
