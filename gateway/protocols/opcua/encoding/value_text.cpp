/*
 * Turns a Variant, and the DataValue or DiagnosticInfo it may box, into one line of text.
 * variantText visits the held elements with ElementText, which hands nested values back to the
 * public functions here, so the calls recurse as deep as the value does. For an array the elements
 * become strings first, and only then is the layout chosen, nested by dimensions or flat. Dates
 * are worked out with integer arithmetic alone, floored so that ticks before 1601 come out right.
 * Nothing is kept between calls.
 */
#include "protocols/opcua/encoding/value_text.h"

#include <cstdint>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "protocols/opcua/encoding/base64.h"
#include "protocols/opcua/encoding/node_id_text.h"
#include "protocols/opcua/encoding/status_codes.h"
#include "util/gofmt.h"

namespace tarnel::opcua {

namespace {

// Beyond this many dimensions an array is shown flat: nesting costs
// brackets per dimension for every element.
constexpr std::size_t kMaxNestedDimensions = 32;

constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kDaysFrom1601To1970 = 134'774;

// C++ division truncates toward zero; this rounds down instead. floorDiv(-1, 86400) is 0 - 1 = -1,
// so one second before an epoch falls on the previous day.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Proleptic Gregorian date of a day count from 1970-01-01.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so month
    // lengths need no leap-year case.
    z += 719468;
    // 146097 days make a 400-year cycle. Flooring keeps doe within 0 to 146096 for negative z too,
    // as the unsigned arithmetic below needs.
    const std::int64_t era = floorDiv(z, 146097);
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out of doe before dividing by 365, giving a year of the cycle from 0 to
    // 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month counted from March as 0. The five months March to July have 153 days, and that pattern
    // repeats, so a linear formula finds the month.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the year that began the March before, hence the extra 1.
    // Traced for z = 0: era 4, yoe 369, doy 306, mp 10, so 1970-01-01.
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

std::string optionalText(const std::optional<std::string>& s) { return s ? *s : std::string(); }

// A null name reads as empty, so in namespace 2 it gives "2:".
std::string qualifiedNameText(const QualifiedName& q) {
    if (q.ns == 0) return optionalText(q.name.value);
    return fmt::format("{}:{}", q.ns, optionalText(q.name.value));
}

// The body is left out for encoding 0 and shown as it is for XML. An encoding number outside 0 to
// 2 is printed in place of the word, with the body in base64 since its form is unknown.
std::string extensionObjectText(const ExtensionObject& x) {
    const std::string type = nodeIdText(x.typeId);
    switch (x.encoding) {
        case 0: return fmt::format("{{{} none}}", type);
        case 1: return fmt::format("{{{} binary {}}}", type, base64Encode(x.body));
        case 2: return fmt::format("{{{} xml {}}}", type, x.body);
        default: return fmt::format("{{{} {} {}}}", type, x.encoding, base64Encode(x.body));
    }
}

// Visitor with an overload for each C++ type in Scalar; std::visit does not compile if one is
// missing.
struct ElementText {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int8_t v) const { return std::to_string(v); }
    // to_string promotes the byte to int, so 65 reads "65" and not "A".
    std::string operator()(std::uint8_t v) const { return std::to_string(v); }
    std::string operator()(std::int16_t v) const { return std::to_string(v); }
    std::string operator()(std::uint16_t v) const { return std::to_string(v); }
    std::string operator()(std::int32_t v) const { return std::to_string(v); }
    std::string operator()(std::uint32_t v) const { return statusCode ? statusText(v) : std::to_string(v); }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(std::uint64_t v) const { return std::to_string(v); }
    std::string operator()(float v) const { return gofmt::formatFloat32V(v); }
    std::string operator()(double v) const { return gofmt::formatFloatV(v); }
    std::string operator()(const UaString& v) const { return optionalText(v.value); }
    std::string operator()(const DateTime& v) const { return dateTimeText(v); }
    std::string operator()(const Guid& v) const { return guidText(v); }
    std::string operator()(const ByteString& v) const { return v.value ? base64Encode(*v.value) : std::string(); }
    std::string operator()(const XmlElement& v) const { return optionalText(v.value); }
    std::string operator()(const NodeId& v) const { return nodeIdText(v); }
    std::string operator()(const ExpandedNodeId& v) const { return expandedNodeIdText(v); }
    std::string operator()(const QualifiedName& v) const { return qualifiedNameText(v); }
    // The locale is dropped; only the text is shown.
    std::string operator()(const LocalizedText& v) const { return optionalText(v.text); }
    std::string operator()(const ExtensionObject& v) const { return extensionObjectText(v); }
    // An empty box reads like a DataValue with no fields set, "{}"; an empty Variant box below
    // reads "<nil>".
    std::string operator()(const std::shared_ptr<const DataValue>& v) const {
        return dataValueText(v ? *v : DataValue{});
    }
    std::string operator()(const std::shared_ptr<const Variant>& v) const { return variantText(v ? *v : Variant{}); }
    std::string operator()(const DiagnosticInfo& v) const { return diagnosticInfoText(v); }

    bool statusCode = false;  // UInt32 and StatusCode share their C++ type
};

// Elements [at, at + product of dims[level..]) nested by dims[level..].
void appendNested(std::string& out, const std::vector<std::string>& items, const std::vector<std::int32_t>& dims,
                  std::size_t level, std::size_t& at) {
    // `at` is one cursor shared by the whole recursion, so items are used up in order with the
    // last dimension running fastest. Indexing has no bounds test, which is why nestable must hold
    // first.
    out += '[';
    for (std::int32_t i = 0; i < dims[level]; ++i) {
        if (i > 0) out += ' ';
        if (level + 1 == dims.size()) {
            out += items[at++];
        } else {
            appendNested(out, items, dims, level + 1, at);
        }
    }
    out += ']';
}

// True when the dimensions describe the elements exactly. One dimension needs no nesting, and a
// mismatch falls back to the flat form instead of failing: 2 by 3 with five elements is shown
// flat.
bool nestable(const Variant& v) {
    if (v.dimensions.size() < 2 || v.dimensions.size() > kMaxNestedDimensions || v.values.empty()) return false;
    std::size_t product = 1;
    for (std::int32_t d : v.dimensions) {
        if (d <= 0) return false;
        product *= static_cast<std::size_t>(d);
        // Leaving as soon as the product passes the element count keeps it from growing through
        // the remaining dimensions.
        if (product > v.values.size()) return false;
    }
    return product == v.values.size();
}

}  // namespace

std::string dateTimeText(DateTime t) {
    // A remainder rather than ticks - seconds * kTicksPerSecond, which
    // overflows near the smallest tick count.
    const std::int64_t seconds = floorDiv(t.ticks, kTicksPerSecond);
    std::int64_t fraction = t.ticks % kTicksPerSecond;
    // The remainder takes the sign of the ticks, while seconds were rounded down. For tick -1 the
    // second is -1 and the fraction becomes 9999999, giving "1600-12-31T23:59:59.9999999Z".
    if (fraction < 0) fraction += kTicksPerSecond;
    const std::int64_t days = floorDiv(seconds, 86400);
    const std::int64_t secondOfDay = seconds - days * 86400;
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    civilFromDays(days - kDaysFrom1601To1970, year, month, day);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, secondOfDay / 3600,
                                  secondOfDay / 60 % 60, secondOfDay % 60);
    if (fraction != 0) {
        // Seven digits because a tick is 100 ns; the leading zeros carry the place value. 5000000
        // ends as ".5" and 50 as ".000005".
        std::string digits = fmt::format("{:07}", fraction);
        digits.erase(digits.find_last_not_of('0') + 1);
        out += '.' + digits;
    }
    return out + 'Z';
}

std::string variantText(const Variant& v) {
    if (v.type == BuiltinType::Null) return "<nil>";
    // The declared type decides how std::uint32_t elements read, since the visitor sees only the
    // C++ type.
    const ElementText element{v.type == BuiltinType::StatusCode};
    if (!v.isArray) return v.values.empty() ? "<nil>" : std::visit(element, v.values.front());
    std::vector<std::string> items;
    items.reserve(v.values.size());
    for (const Scalar& s : v.values) items.push_back(std::visit(element, s));
    std::string out;
    if (nestable(v)) {
        std::size_t at = 0;
        appendNested(out, items, v.dimensions, 0, at);
        return out;
    }
    // Flat form. A null array is decoded with no values, so it reads "[]" just like an empty one.
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ' ';
        out += items[i];
    }
    return out + ']';
}

// Unset fields leave no trace, so a DataValue without any reads "{}".
std::string dataValueText(const DataValue& v) {
    std::vector<std::string> parts;
    if (v.value) parts.push_back("value: " + variantText(*v.value));
    if (v.status) parts.push_back("status: " + statusText(*v.status));
    if (v.sourceTimestamp) parts.push_back("source timestamp: " + dateTimeText(*v.sourceTimestamp));
    if (v.sourcePicoseconds) parts.push_back(fmt::format("source picoseconds: {}", *v.sourcePicoseconds));
    if (v.serverTimestamp) parts.push_back("server timestamp: " + dateTimeText(*v.serverTimestamp));
    if (v.serverPicoseconds) parts.push_back(fmt::format("server picoseconds: {}", *v.serverPicoseconds));
    return fmt::format("{{{}}}", fmt::join(parts, ", "));
}

std::string diagnosticInfoText(const DiagnosticInfo& d) {
    std::vector<std::string> parts;
    if (d.symbolicId) parts.push_back(fmt::format("symbolic id: {}", *d.symbolicId));
    if (d.namespaceUri) parts.push_back(fmt::format("namespace uri: {}", *d.namespaceUri));
    if (d.localizedText) parts.push_back(fmt::format("localized text: {}", *d.localizedText));
    if (d.locale) parts.push_back(fmt::format("locale: {}", *d.locale));
    if (d.additionalInfo) parts.push_back("additional info: " + *d.additionalInfo);
    if (d.innerStatusCode) parts.push_back("inner status: " + statusText(*d.innerStatusCode));
    // Each inner level adds its own braces: "{symbolic id: 1, inner: {symbolic id: 2}}".
    if (d.inner) parts.push_back("inner: " + diagnosticInfoText(*d.inner));
    return fmt::format("{{{}}}", fmt::join(parts, ", "));
}

}  // namespace tarnel::opcua
