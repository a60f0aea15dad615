/*
 * Turns the text of a data-block address into a ParsedAddress and checks it in separate stages.
 * One parser serves both directions, and its Purpose argument changes only how an unknown layout
 * is answered. Reads have their bit checked while parsing, whereas writes need CheckWriteBit
 * afterwards for DBX. Neither parse limits the DB number or offset, so CheckAddressRange has to
 * pass before those are narrowed for the wire. No state is kept between calls.
 */
#include "protocols/s7/address.h"

#include <fmt/format.h>

#include <vector>

#include "util/text_rules.h"

namespace tarnel::s7 {
namespace {

enum class Purpose { Read, Write };

constexpr std::int64_t kMaxDb = 65535;
// The largest offset is 2097151; times 8 plus bit 7 that gives 16777215, the highest 24-bit value.
constexpr std::int64_t kMaxOffset = (std::int64_t{1} << 21) - 1;  // byte × 8 within 24 bits

// Empty parts are kept, so "DB1." gives "DB1" and "", and the result has at least one part. The
// parts are views into s and live no longer than its text.
std::vector<std::string_view> splitDots(std::string_view s) {
    std::vector<std::string_view> parts;
    for (;;) {
        std::size_t dot = s.find('.');
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        s.remove_prefix(dot + 1);
    }
}

// Looks at the first three letters only: "DBW10" gives DBW, and parse reads the "10" after it as
// the offset. On false, out is left as it was.
bool layoutOf(std::string_view upper, Layout& out) {
    if (upper.size() < 3) return false;
    std::string_view k = upper.substr(0, 3);
    if (k == "DBD") out = Layout::DBD;
    else if (k == "DBW") out = Layout::DBW;
    else if (k == "DBB") out = Layout::DBB;
    else if (k == "DBX") out = Layout::DBX;
    else return false;
    return true;
}

// Everything up to the byte offset; the bit part is only taken aside.
Error parse(std::string_view text, Purpose purpose, ParsedAddress& out) {
    std::vector<std::string_view> parts = splitDots(text);
    if (parts.size() < 2)
        return Error::failure("invalid S7 address layout (must contain at least one dot, e.g. DB1.DBD4)");

    std::string area = text::toUpper(parts[0]);
    // The length test comes first so that substr(2) below stays within the text, even for a bare
    // "DB".
    if (area.size() < 2 || area.compare(0, 2, "DB") != 0)
        return Error::failure("only S7 Data Block (DB) addresses are currently supported");
    if (Error err = text::parseIntText(std::string_view(area).substr(2), out.db)) return err.wrap("invalid DB number");

    std::string item = text::toUpper(parts[1]);
    if (!layoutOf(item, out.layout)) {
        if (purpose == Purpose::Read) return Error::failure("unsupported S7 data layout type");
        return Error::failure("unsupported S7 register write type: " + item);
    }
    if (Error err = text::parseIntText(std::string_view(item).substr(3), out.offset)) return err.wrap("invalid offset");

    // A third part counts for DBX alone. It is kept as text because reads and writes word a bad
    // bit differently, and both quote it.
    out.hasBitPart = out.layout == Layout::DBX && parts.size() >= 3;
    if (out.hasBitPart) out.bitPart = std::string(parts[2]);
    return {};
}

const Error& missingBit() {
    static const Error e = Error::failure("S7 boolean address must specify a bit offset (e.g. DB1.DBX0.2)");
    return e;
}

}  // namespace

std::size_t layoutSize(Layout layout) {
    switch (layout) {
        case Layout::DBD: return 4;
        case Layout::DBW: return 2;
        case Layout::DBB:
        case Layout::DBX: return 1;
    }
    return 1;
}

Error ParseReadAddress(std::string_view text, ParsedAddress& out) {
    if (Error err = parse(text, Purpose::Read, out)) return err;
    // The other layouts are done here, with bit left at its default of 0.
    if (out.layout != Layout::DBX) return {};
    if (!out.hasBitPart) return missingBit();
    std::int64_t bit = 0;
    if (Error err = text::parseIntText(out.bitPart, bit)) return err.wrap("invalid bit offset");
    if (bit < 0 || bit > 7) return Error::failure("invalid bit offset: " + out.bitPart);
    out.bit = static_cast<int>(bit);
    return {};
}

Error ParseWriteAddress(std::string_view text, ParsedAddress& out) { return parse(text, Purpose::Write, out); }

// Meant for DBX addresses after ParseWriteAddress: for other layouts hasBitPart is false, and this
// would answer that the bit is missing.
Error CheckWriteBit(ParsedAddress& address) {
    if (!address.hasBitPart) return missingBit();
    auto bit = text::parseInt(address.bitPart);
    if (!bit || *bit < 0 || *bit > 7) return Error::failure(fmt::format("invalid bit offset: {} (must be 0-7)", address.bitPart));
    address.bit = static_cast<int>(*bit);
    return {};
}

// Batches cast db to 16 and offset to 32 bits after this check. Without it, DB 65537 would wrap to
// DB 1 and reach the wrong block.
Error CheckAddressRange(const ParsedAddress& address) {
    if (address.db < 1 || address.db > kMaxDb)
        return Error::failure(fmt::format("DB number out of range 1-{}: {}", kMaxDb, address.db));
    if (address.offset < 0 || address.offset > kMaxOffset)
        return Error::failure(fmt::format("offset out of range 0-{}: {}", kMaxOffset, address.offset));
    return {};
}

}  // namespace tarnel::s7
