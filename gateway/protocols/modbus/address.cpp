/*
 * Turns the text of a Modbus address into a ParsedAddress by looking its keyword up in a fixed
 * table. The table is built once from hand-written rows plus rows expanded for both register
 * tables, and an index by keyword points into it. Parsing tries a quick path for the plain
 * two-field form and falls back to a tolerant one that trims, folds case, reads the third field
 * and words the errors. Both paths take prefix, data type and default length from the same row, so
 * they agree on what a keyword means.
 */
#include "protocols/modbus/address.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/text_rules.h"
#include "util/gofmt.h"

namespace tarnel::modbus {
namespace {

// What the third field means for a keyword.
enum class Param {
    Block,      // a block of Length items, read with BlockType
    Ignored,    // fixed size; accepted and ignored
    Length,     // a text length in registers (0 allowed)
    Bit,        // a bit index 0-15
};

// The views refer to string literals, so rows and the records filled from them can be copied
// without any lifetime concern. `registers` is the length used when no third field sets another,
// and `blockType` is read for Param::Block alone.
struct Row {
    std::string_view keyword;
    std::string_view prefix;
    std::string_view dataType;
    std::uint16_t registers;
    Param param;
    std::string_view blockType = {};
};

// Rows for keywords of both register tables, written once with "hr" and
// produced for "ir" by keywordRows().
struct TwinRow {
    std::string_view hrKeyword;
    std::string_view irKeyword;
    std::string_view dataType;
    std::uint16_t registers;
    Param param;
    std::string_view blockType = {};
};

// The array size must match the number of rows: too many do not compile, but too few would
// silently leave blank rows whose empty keyword then enters the table.
constexpr std::array<TwinRow, 26> kTwinRows{{
    {"hr", "ir", "uint16", 1, Param::Block, "block"},
    {"holding", "input", "uint16", 1, Param::Block, "block"},
    {"holding-register", "input-register", "uint16", 1, Param::Block, "block"},
    {"hr-uint16", "ir-uint16", "uint16", 1, Param::Block, "block"},
    {"hr-int16", "ir-int16", "int16", 1, Param::Block, "block-int16"},
    {"hr-int32", "ir-int32", "int32", 2, Param::Ignored},
    {"hr-int32-swapped", "ir-int32-swapped", "int32-swapped", 2, Param::Ignored},
    {"hr-int32-cdab", "ir-int32-cdab", "int32-swapped", 2, Param::Ignored},
    {"hr-uint32", "ir-uint32", "uint32", 2, Param::Ignored},
    {"hr-uint32-swapped", "ir-uint32-swapped", "uint32-swapped", 2, Param::Ignored},
    {"hr-uint32-cdab", "ir-uint32-cdab", "uint32-swapped", 2, Param::Ignored},
    {"hr-float", "ir-float", "float32", 2, Param::Ignored},
    {"hr-float32", "ir-float32", "float32", 2, Param::Ignored},
    {"hr-float-abcd", "ir-float-abcd", "float32", 2, Param::Ignored},
    {"holding-register-float", "input-register-float", "float32", 2, Param::Ignored},
    {"hr-float-swapped", "ir-float-swapped", "float-swapped", 2, Param::Ignored},
    {"hr-float-cdab", "ir-float-cdab", "float-swapped", 2, Param::Ignored},
    {"hr-float-badc", "ir-float-badc", "float-badc", 2, Param::Ignored},
    {"hr-float-dcba", "ir-float-dcba", "float-dcba", 2, Param::Ignored},
    {"hr-double", "ir-double", "double", 4, Param::Ignored},
    {"hr-float64", "ir-float64", "double", 4, Param::Ignored},
    {"hr-double-swapped", "ir-double-swapped", "double-swapped", 4, Param::Ignored},
    {"hr-float64-swapped", "ir-float64-swapped", "double-swapped", 4, Param::Ignored},
    {"hr-int64", "ir-int64", "int64", 4, Param::Ignored},
    {"hr-uint64", "ir-uint64", "uint64", 4, Param::Ignored},
    {"hr-string", "ir-string", "string", 10, Param::Length},
}};

const std::vector<Row>& keywordRows() {
    // Built on first use and never changed afterwards, which keeps the row pointers held by
    // findRow valid.
    static const std::vector<Row> rows = [] {
        std::vector<Row> r = {
            {"coil", "coil", "boolean", 1, Param::Block, "block"},
            {"coils", "coil", "boolean", 1, Param::Block, "block"},
            {"di", "discrete", "boolean", 1, Param::Block, "block"},
            {"discrete", "discrete", "boolean", 1, Param::Block, "block"},
            {"discrete-input", "discrete", "boolean", 1, Param::Block, "block"},
            {"discrete-inputs", "discrete", "boolean", 1, Param::Block, "block"},
            {"hr-string-swapped", "hr", "string-swapped", 10, Param::Length},
            {"ir-string-swapped", "ir", "string-swapped", 10, Param::Length},
            {"hr-bit", "hr", "bit", 1, Param::Bit},
            {"ir-bit", "ir", "bit", 1, Param::Bit},
        };
        // One twin yields two rows that differ in keyword and prefix: "holding" becomes an "hr"
        // row and "input" an "ir" row, both uint16 with length 1.
        for (const TwinRow& t : kTwinRows) {
            r.push_back({t.hrKeyword, "hr", t.dataType, t.registers, t.param, t.blockType});
            r.push_back({t.irKeyword, "ir", t.dataType, t.registers, t.param, t.blockType});
        }
        return r;
    }();
    return rows;
}

// Expects a keyword already trimmed and in lower case, and returns nullptr for an unknown one.
const Row* findRow(std::string_view keyword) {
    static const std::unordered_map<std::string_view, const Row*> index = [] {
        std::unordered_map<std::string_view, const Row*> m;
        // emplace keeps the first row if a keyword occurs twice, so a later duplicate would have
        // no effect here though keywords() would still list it.
        for (const Row& r : keywordRows()) m.emplace(r.keyword, &r);
        return m;
    }();
    // Addresses of one batch mostly share their keyword.
    thread_local const Row* last = nullptr;
    // The remembered row is per thread, so it needs no lock. Its keyword is compared each time,
    // and a miss leaves it in place for the next address.
    if (last != nullptr && last->keyword == keyword) return last;
    auto it = index.find(keyword);
    if (it == index.end()) return nullptr;
    last = it->second;
    return last;
}

}  // namespace

std::vector<std::string_view> keywords() {
    std::vector<std::string_view> k;
    for (const Row& r : keywordRows()) k.push_back(r.keyword);
    return k;
}

namespace {

// The common form, "keyword:address" with the keyword in lower case and the
// address in plain digits, read without the general path's trimming and
// folding. False for anything else, which the general path then reads (and
// words the errors of).
bool parsePlain(std::string_view text, ParsedAddress& out) {
    const std::size_t colon = text.find(':');
    // Needs at least one character on each side of the colon and at most five after it: "hr:65535"
    // has its colon at 2 and a size of 8, which just passes. Five digits reach 99999 at most, so
    // the sum below cannot overflow.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size() || colon + 6 < text.size())
        return false;
    const std::string_view keyword = text.substr(0, colon);
    const std::string_view digits = text.substr(colon + 1);
    if (!std::all_of(keyword.begin(), keyword.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }))
        return false;
    std::uint32_t address = 0;
    for (char c : digits) {
        // A second colon fails here too, which sends every three-field address to the general
        // path.
        if (c < '0' || c > '9') return false;
        address = address * 10 + static_cast<std::uint32_t>(c - '0');
    }
    // "hr:70000" is turned down without an error of its own; ParseAddress reads it again and
    // reports the range.
    if (address > 65535) return false;
    const Row* row = findRow(keyword);
    if (row == nullptr) return false;
    // `out` is first touched here, after the last check, so a false return leaves it as it was.
    // The reset clears a bit index or block flag from an earlier use.
    out = ParsedAddress{};
    out.Address = static_cast<std::uint16_t>(address);
    out.Prefix = row->prefix;
    out.DataType = row->dataType;
    out.Length = row->registers;
    return true;
}

}  // namespace

Error ParseAddress(std::string_view text, ParsedAddress& out) {
    if (parsePlain(text, out)) return {};
    std::array<std::string_view, 3> fields;
    std::size_t count = 0;
    std::size_t start = 0;
    // Splits at each colon but stores three fields at most, while `count` goes on: "a:b:c:d" gives
    // 4 and is rejected, text without a colon gives 1 and is rejected as well.
    for (;;) {
        std::size_t colon = text.find(':', start);
        std::string_view field = text.substr(start, colon == std::string_view::npos ? text.npos : colon - start);
        if (count < fields.size()) fields[count] = field;
        ++count;
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (count < 2 || count > 3) {
        return Error::failure(fmt::format(
            "invalid Modbus address format {} (expected type:address or type:address:length/bit)", gofmt::quote(text)));
    }

    // Keywords are usually written in lower case already: only others are
    // folded.
    std::string_view keyword = text::trimSpace(fields[0]);
    // Declared outside the branch because `keyword` may become a view into it and is used until
    // the end of the function.
    std::string folded;
    // Bytes with the high bit set also go through toLower, since they may belong to letters
    // outside ASCII.
    if (std::any_of(keyword.begin(), keyword.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c & 0x80); })) {
        folded = text::toLower(keyword);
        keyword = folded;
    }

    auto address = text::parseInt(text::trimSpace(fields[1]));
    // Range is checked on the wide integer, before the narrowing to 16 bits below. The address and
    // the third field are checked ahead of the keyword, so text wrong in several places reports
    // the address first.
    if (!address || *address < 0 || *address > 65535) {
        return Error::failure(
            fmt::format("invalid Modbus register/coil address {}: must be 0-65535", gofmt::quote(fields[1])));
    }

    // Stays empty when there is no third field, which differs from a given 0: "hr:100" is a single
    // uint16, "hr:100:0" a block of length 0.
    std::optional<std::int64_t> param;
    if (count == 3) {
        param = text::parseInt(text::trimSpace(fields[2]));
        // Applies to every keyword, so even one that ignores its parameter rejects "x" or "-1"
        // there.
        if (!param || *param < 0)
            return Error::failure(fmt::format("invalid Modbus length/bit parameter {}", gofmt::quote(fields[2])));
    }

    const Row* row = findRow(keyword);
    if (row == nullptr)
        return Error::failure(fmt::format("unsupported Modbus register type prefix {}", gofmt::quote(keyword)));

    // Filled separately and moved to `out` at the end, because the bit check can still fail and
    // must leave `out` unchanged.
    ParsedAddress pa;
    pa.Address = static_cast<std::uint16_t>(*address);
    pa.Prefix = row->prefix;
    pa.DataType = row->dataType;
    pa.Length = row->registers;
    if (param) {
        switch (row->param) {
            // "hr-int16:100:10" becomes data type "block-int16", length 10, with IsBlockRead set;
            // without the third field it stays a single int16.
            case Param::Block:
                pa.DataType = row->blockType;
                pa.Length = static_cast<std::uint16_t>(*param);
                pa.IsBlockRead = true;
                break;
            // "hr-string:100:20" reads 20 registers instead of the default 10, and the data type
            // stays "string".
            case Param::Length:
                pa.Length = static_cast<std::uint16_t>(*param);
                break;
            case Param::Bit:
                // "hr-bit:5:3" selects bit 3 of register 5; the length stays 1, as the whole
                // register is read.
                if (*param > 15)
                    return Error::failure(fmt::format("invalid bit index {} for {} (must be 0-15)", *param, row->keyword));
                pa.BitIndex = static_cast<std::uint8_t>(*param);
                break;
            // "hr-float:100:9" still has length 2: the type fixes the size.
            case Param::Ignored:
                break;
        }
    }
    out = std::move(pa);
    return {};
}

}  // namespace tarnel::modbus
