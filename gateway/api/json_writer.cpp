/*
 * Builds the JSON answer bodies by appending straight to a string, with no document tree in
 * between. The encode functions write punctuation and fixed keys themselves and pass variable text
 * to writeString and dynamic values to writeValue, which recurses through lists and maps and hands
 * doubles to writeDouble. The append helpers leave off the final line feed, so their text can
 * stand alone or be an entry of a batch; the encode functions add it once at the end. Nothing is
 * kept between calls: the only shared data is a constant byte table.
 */
#include "api/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "util/gofmt.h"
#include "util/utf8.h"

namespace tarnel::json {
namespace {

// Bytes that a JSON string cannot carry as they are, or that are written
// escaped: controls, '"', '\\', '<', '>', '&', and every byte past ASCII
// (checked for valid UTF-8 and U+2028/U+2029).
constexpr std::array<bool, 256> kNeedsCare = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
    return t;
}();

}  // namespace

// Text that needs no escape is copied in runs: start marks where the pending run begins and i
// scans ahead. Each replacement first flushes the run before it, then moves start past the
// replaced bytes, so nothing is lost or written twice.
void writeString(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    // The common case: nothing to escape or check.
    if (std::none_of(s.begin(), s.end(), [](char c) { return kNeedsCare[static_cast<unsigned char>(c)]; })) {
        out.push_back('"');
        out.append(s);
        out.push_back('"');
        return;
    }
    out.push_back('"');
    size_t start = 0;  // first byte not yet copied
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            const char* esc = nullptr;
            switch (c) {
            case '"': esc = "\\\""; break;
            case '\\': esc = "\\\\"; break;
            case '\n': esc = "\\n"; break;
            case '\r': esc = "\\r"; break;
            case '\t': esc = "\\t"; break;
            case '\b': esc = "\\b"; break;
            case '\f': esc = "\\f"; break;
            default: break;
            }
            if (esc || c < 0x20 || c == '<' || c == '>' || c == '&') {
                out.append(s.substr(start, i - start));
                if (esc) {
                    out.append(esc);
                } else {
                    out.append("\\u00");
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                }
                start = ++i;
                continue;
            }
            ++i;
            continue;
        }
        char32_t r;
        const size_t n = utf8::decodeRune(s, i, r);
        // A length of 0 marks an invalid sequence. Only one byte is skipped, so decoding resumes
        // at the very next byte and a valid character after a bad byte survives.
        if (n == 0) {
            out.append(s.substr(start, i - start));
            out.append("\\ufffd");
            start = ++i;
            continue;
        }
        if (r == 0x2028 || r == 0x2029) {
            out.append(s.substr(start, i - start));
            out.append(r == 0x2028 ? "\\u2028" : "\\u2029");
            // Both separators take three bytes in UTF-8, so the next run starts at i + 3, the same
            // place that i += n reaches below.
            start = i + 3;
        }
        i += n;
    }
    // Flushes the last run. If the text ended in an escape, start equals s.size() and substr gives
    // an empty view.
    out.append(s.substr(start));
    out.push_back('"');
}

void writeDouble(std::string& out, double d) {
    // JSON has no notation for NaN or the infinities.
    if (!std::isfinite(d)) {
        out.append("null");
        return;
    }
    const double a = std::fabs(d);
    // Zero is kept out of the exponent branch explicitly, since it is below 1e-6 too. The lower
    // bound is exclusive and the upper inclusive: 1e-6 is written in fixed form, 1e21 with an
    // exponent.
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        // Exponent without zero padding: 1e-07 becomes 1e-7.
        const std::string t = gofmt::formatFloat(d, 'e');
        const auto e = t.find('e');
        // Copies up to and including the exponent's sign, so the formatter must always write one.
        // For 1e-07, e is 1: three characters, "1e-", are copied and "07" is left to trim to "7".
        out.append(t, 0, e + 2);
        auto digits = std::string_view(t).substr(e + 2);
        while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
        out.append(digits);
        return;
    }
    out.append(gofmt::formatFloat(d, 'f'));
}

// Dispatches on the alternative held by v. Each nested list or map adds a level of recursion, so
// stack use grows with the depth of the value.
void writeValue(std::string& out, const Value& v) {
    struct Visitor {
        std::string& out;
        void operator()(std::monostate) const { out.append("null"); }
        void operator()(bool b) const { out.append(b ? "true" : "false"); }
        void operator()(std::int64_t i) const {
            // The longest int64, -9223372036854775808, takes 20 characters, so the conversion
            // cannot run out of room. to_chars adds no terminator, hence the append up to r.ptr.
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, i);
            out.append(buf, r.ptr);
        }
        void operator()(std::uint64_t u) const {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, u);
            out.append(buf, r.ptr);
        }
        void operator()(double d) const { writeDouble(out, d); }
        void operator()(const std::string& s) const { writeString(out, s); }
        void operator()(const ValueList& l) const {
            out.push_back('[');
            for (size_t i = 0; i < l.size(); ++i) {
                if (i) out.push_back(',');
                writeValue(out, l[i]);
            }
            out.push_back(']');
        }
        void operator()(const ValueMap& m) const {
            out.push_back('{');
            bool first = true;
            for (const auto& [k, val] : m) {
                if (!first) out.push_back(',');
                first = false;
                writeString(out, k);
                out.push_back(':');
                writeValue(out, val);
            }
            out.push_back('}');
        }
    };
    std::visit(Visitor{out}, v.v);
}

}  // namespace tarnel::json

namespace tarnel {
namespace {

// The key is copied unescaped, so it must be a plain literal; only the value goes through
// writeString. Pass first = true right after an opening brace to leave out the comma.
void member(std::string& out, std::string_view key, std::string_view value, bool first = false) {
    if (!first) out.push_back(',');
    out.push_back('"');
    out.append(key);
    out.append("\":");
    json::writeString(out, value);
}

// A successful answer has no "error" key at all, rather than an empty one.
void errorMember(std::string& out, const std::string& error) {
    if (!error.empty()) member(out, "error", error);
}

}  // namespace

std::string encodeConnectResp(const ConnectResp& r) {
    std::string out = "{";
    member(out, "connection_id", r.ConnectionID, true);
    member(out, "status", r.Status);
    errorMember(out, r.Error);
    out.append("}\n");
    return out;
}

namespace {

void appendReadResp(std::string& out, const Value& value, std::string_view dataType, const std::string& error) {
    out.append("{\"value\":");
    json::writeValue(out, value);
    out.append(",\"datatype\":");
    json::writeString(out, dataType);
    errorMember(out, error);
    out.push_back('}');
}

void appendWriteResp(std::string& out, std::string_view status, const std::string& error) {
    out.push_back('{');
    member(out, "status", status, true);
    errorMember(out, error);
    out.push_back('}');
}

}  // namespace

std::string encodeReadResp(const ReadResp& r) {
    std::string out;
    appendReadResp(out, r.Value_, r.DataType, r.Error);
    out.push_back('\n');
    return out;
}

std::string encodeWriteResp(const WriteResp& r) {
    std::string out;
    appendWriteResp(out, r.Status, r.Error);
    out.push_back('\n');
    return out;
}

std::string encodeReadResults(const std::vector<ReadResult>& results) {
    std::string out;
    // A rough guess that saves regrowing; longer output still fits, as the string grows on demand.
    out.reserve(16 + 40 * results.size());
    out.append("{\"results\":[");
    // Entries of one data type in a row end alike: that ending is written
    // once and then copied.
    std::string_view endingType;
    std::string ending;
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (i) out.push_back(',');
        const ReadResult& r = results[i];
        // A failed item is written as a null value with an empty datatype and its error. It leaves
        // the cached ending alone, so a later item of the earlier type can still reuse it.
        if (r.err) {
            appendReadResp(out, Value{}, "", r.err.text());
            continue;
        }
        // The empty check matters for a first item with an empty data type: it would equal the
        // initial endingType, and without the check its datatype and closing brace would be
        // missing.
        if (ending.empty() || r.dataType != endingType) {
            ending.assign(",\"datatype\":");
            json::writeString(ending, r.dataType);
            ending.push_back('}');
            // This is a view, not a copy, so the text behind it must stay unchanged while the loop
            // runs.
            endingType = r.dataType;
        }
        out.append("{\"value\":");
        json::writeValue(out, r.value);
        out.append(ending);
    }
    out.append("]}\n");
    return out;
}

std::string encodeWriteResults(const std::vector<Error>& results) {
    std::string out = "{\"results\":[";
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (i) out.push_back(',');
        // An Error tests true when it holds a failure; its position in the list is what ties the
        // entry to its write.
        if (results[i]) appendWriteResp(out, "error", results[i].text());
        else appendWriteResp(out, "success", {});
    }
    out.append("]}\n");
    return out;
}

std::string encodeDisconnectResp() { return "{\"status\":\"disconnected\"}\n"; }

}  // namespace tarnel

namespace tarnel {

std::string encodeBrowseAnswer(const BrowseAnswer& answer) {
    // Room for the fields' texts and names, so a large answer is written
    // without regrowing.
    std::size_t size = 64;
    for (const BrowseEntry& e : answer.references)
        size += 120 + e.nodeId.size() + e.browseName.size() + e.displayName.size() + e.path.size();
    std::string out;
    out.reserve(size);
    out.append("{\"references\":[");
    bool first = true;
    for (const BrowseEntry& e : answer.references) {
        if (!first) out.push_back(',');
        first = false;
        out.append("{\"node_id\":");
        json::writeString(out, e.nodeId);
        out.append(",\"browse_name\":");
        json::writeString(out, e.browseName);
        out.append(",\"display_name\":");
        json::writeString(out, e.displayName);
        out.append(",\"node_class\":");
        json::writeString(out, e.nodeClass);
        // An empty path is left out, whereas the data type below is left out only when unset: one
        // that is set but empty is still written as "".
        if (!e.path.empty()) {
            out.append(",\"path\":");
            json::writeString(out, e.path);
        }
        if (e.dataType) {
            out.append(",\"datatype\":");
            json::writeString(out, *e.dataType);
        }
        // Three states: unset writes no key, while a set false is written as false, so the outer
        // test asks for presence and the inner one for the value.
        if (e.writable) out.append(*e.writable ? ",\"writable\":true" : ",\"writable\":false");
        out.push_back('}');
    }
    out.push_back(']');
    if (answer.truncated) out.append(",\"truncated\":true");
    out.append("}\n");
    return out;
}

std::string encodeError(std::string_view error) {
    std::string out = "{\"error\":";
    json::writeString(out, error);
    out.append("}\n");
    return out;
}

}  // namespace tarnel
