/*
 * Converts node identifiers and GUIDs to text and back. Parsing strips an optional namespace
 * prefix, then lets the two characters that follow choose how the rest is read: as a decimal
 * number, plain text, a GUID or base64. Formatting goes the other way, with one helper writing the
 * identifier for both the plain and the expanded form. The parsers fill their result only on
 * success, and a refused node identifier comes back as an error that holds just the reason,
 * quoting the offending part where there is one.
 */
#include "protocols/opcua/encoding/node_id_text.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "protocols/opcua/encoding/base64.h"
#include "util/gofmt.h"

namespace tarnel::opcua {

namespace {

// substr cuts the count to what is there, so a view shorter than the prefix simply compares
// unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Decimal digits only (no sign, no blanks), within `max`.
bool parseDecimal(std::string_view s, std::uint64_t max, std::uint64_t& out) {
    // 20 digits is the length of the largest UInt64. Leading zeros are allowed and count towards
    // that length, so "007" gives 7.
    if (s.empty() || s.size() > 20) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // A 20-digit number can still overflow, as 99999999999999999999 does; from_chars then reports
    // an error. out is written only after all checks pass.
    if (ec != std::errc() || end != s.data() + s.size() || v > max) return false;
    out = v;
    return true;
}

// An empty view fails in from_chars. The callers pass at most 12 digits, which is 48 bits, so the
// value always fits.
bool parseHex(std::string_view s, std::uint64_t& out) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
    return ec == std::errc() && end == s.data() + s.size();
}

Error reason(std::string text) { return Error::failure(std::move(text)); }

std::string identifierText(const NodeId& id) {
    switch (id.kind) {
        case NodeId::Kind::Numeric: return fmt::format("i={}", id.numeric);
        // The text needs no escaping, even with a ";" in it, because the parser takes everything
        // after "s=" as the identifier.
        case NodeId::Kind::String: return "s=" + id.text;
        case NodeId::Kind::Guid: return "g=" + guidText(id.guid);
        case NodeId::Kind::Opaque: return "b=" + base64Encode(id.text);
    }
    return {};
}

}  // namespace

std::string guidText(const Guid& g) {
    const auto& d = g.data4;
    // The fourth group is the first two bytes of data4 and the last group the other six, each in
    // stored order.
    return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", g.data1, g.data2,
                       g.data3, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
}

bool parseGuid(std::string_view text, Guid& out) {
    // 8-4-4-4-12
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
    // All five groups are parsed into locals first, so text that fails in a later group leaves out
    // untouched.
    std::uint64_t a = 0, b = 0, c = 0, d = 0, e = 0;
    if (!parseHex(text.substr(0, 8), a) || !parseHex(text.substr(9, 4), b) || !parseHex(text.substr(14, 4), c) ||
        !parseHex(text.substr(19, 4), d) || !parseHex(text.substr(24, 12), e))
        return false;
    out.data1 = static_cast<std::uint32_t>(a);
    out.data2 = static_cast<std::uint16_t>(b);
    out.data3 = static_cast<std::uint16_t>(c);
    // The group was read as one number with its first digits highest, so the high byte goes first:
    // "8D28" gives 8D, then 28.
    out.data4[0] = static_cast<std::uint8_t>(d >> 8);
    out.data4[1] = static_cast<std::uint8_t>(d);
    // The same for six bytes: the shift falls from 40 to 0, so "B404DC7DAF63" gives B4 first and
    // 63 last.
    for (int i = 0; i < 6; ++i) out.data4[2 + i] = static_cast<std::uint8_t>(e >> (8 * (5 - i)));
    return true;
}

Error parseNodeId(std::string_view text, NodeId& out) {
    if (startsWith(text, "nsu=")) return reason("namespace URIs are not supported");
    // Tested for the sake of a clear reason; otherwise such text would reach the last branch and
    // be told only which prefixes are allowed.
    if (startsWith(text, "svr=")) return reason("server indexes are not supported");
    NodeId id;
    std::string_view rest = text;
    if (startsWith(rest, "ns=")) {
        // The first ";" ends the namespace, and later ones belong to the identifier: "ns=2;s=a;b"
        // has semi 4, digits "2", and leaves "s=a;b", whose text is "a;b".
        const std::size_t semi = rest.find(';');
        if (semi == std::string_view::npos) return reason("namespace index without the \";\" that ends it");
        const std::string_view digits = rest.substr(3, semi - 3);
        std::uint64_t ns = 0;
        if (!parseDecimal(digits, std::numeric_limits<std::uint16_t>::max(), ns))
            return reason("invalid namespace index " + gofmt::quote(digits));
        id.ns = static_cast<std::uint16_t>(ns);
        rest.remove_prefix(semi + 1);
    }
    // The size check is needed because substr throws when the start lies past the end, as it would
    // for an empty rest after "ns=2;".
    const std::string_view value = rest.size() >= 2 ? rest.substr(2) : std::string_view();
    if (startsWith(rest, "i=")) {
        std::uint64_t n = 0;
        if (!parseDecimal(value, std::numeric_limits<std::uint32_t>::max(), n))
            return reason("invalid numeric identifier " + gofmt::quote(value));
        id.kind = NodeId::Kind::Numeric;
        id.numeric = static_cast<std::uint32_t>(n);
    } else if (startsWith(rest, "s=")) {
        id.kind = NodeId::Kind::String;
        id.text = std::string(value);
    } else if (startsWith(rest, "g=")) {
        id.kind = NodeId::Kind::Guid;
        if (!parseGuid(value, id.guid)) return reason("invalid GUID " + gofmt::quote(value));
    } else if (startsWith(rest, "b=")) {
        id.kind = NodeId::Kind::Opaque;
        if (!base64Decode(value, id.text)) return reason("invalid base64 identifier " + gofmt::quote(value));
    } else if (startsWith(rest, "nsu=")) {
        // Catches a URI that follows a namespace index, as in "ns=1;nsu=...", which the test at
        // the top does not see.
        return reason("namespace URIs are not supported");
    } else {
        return reason("the identifier must begin with i=, s=, g= or b=");
    }
    out = std::move(id);
    return {};
}

std::string nodeIdText(const NodeId& id) {
    // Namespace 0 is left out, so "ns=0;i=85" parses but is written back as "i=85".
    if (id.ns == 0) return identifierText(id);
    return fmt::format("ns={};{}", id.ns, identifierText(id));
}

std::string expandedNodeIdText(const ExpandedNodeId& id) {
    std::string out;
    if (id.serverIndex != 0) out = fmt::format("svr={};", id.serverIndex);
    // The URI takes the place of the numeric namespace, so node.ns does not appear even when it is
    // not 0.
    if (id.namespaceUri) return out + "nsu=" + *id.namespaceUri + ";" + identifierText(id.node);
    return out + nodeIdText(id.node);
}

}  // namespace tarnel::opcua
