/*
 * Turns a request body into a record in two stages. Boost.JSON's event parser first drives
 * TreeBuilder, which assembles a Node tree; a table of Field entries then steers the tree's
 * members into the record by key. Text is mended on the way: lone surrogate escapes before
 * parsing, invalid UTF-8 once a string or key is complete. A number keeps its literal beside any
 * int64 reading, so integer fields and dynamic values can each take the form they need. The parser
 * is kept per thread and must be reset, with its builder cleared, before each body.
 */
#include "api/json_reader.h"

#include "api/json_text.h"

#include "util/utf8.h"

#include <boost/json/basic_parser_impl.hpp>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tarnel::json {

// Appends s with U+FFFD in place of every byte at which no valid sequence starts. The step after a
// failure is one byte, so two bad bytes in a row give two replacements.
void appendSanitised(std::string& out, std::string_view s) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    size_t i = 0;
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    out.append(s.substr(0, i));  // the plain ASCII run, usually the whole text
    while (i < s.size()) {
        char32_t r;
        if (const size_t n = utf8::decodeRune(s, i, r)) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out.append(kReplacement);
            ++i;
        }
    }
}

namespace {

// basic_parser handler that builds a Node tree. Strings and keys arrive in
// parts; they are collected raw and sanitised once complete, so a multi-byte
// sequence split between parts is judged whole.
class TreeBuilder {
public:
    // basic_parser requires its handler to declare these four limits; the largest size_t means
    // that the builder sets none of its own.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    Node root;

    // A body that failed halfway leaves open containers and text pieces behind. Without this the
    // next body on the same thread would be built on top of them.
    void clear() {
        root = Node{};
        stack_.clear();
        raw_.clear();
    }

    // In these callbacks true means carry on; the builder never stops the parser itself.
    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }

    bool on_array_begin(boost::system::error_code&) { return open(Node::Kind::Array); }
    bool on_array_end(std::size_t, boost::system::error_code&) { return close(); }
    bool on_object_begin(boost::system::error_code&) { return open(Node::Kind::Object); }
    bool on_object_end(std::size_t, boost::system::error_code&) { return close(); }

    bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        raw_.append(s.data(), s.size());
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        Node& n = slot();
        n.kind = Node::Kind::String;
        // whole() may return a view into raw_, so raw_ can be cleared only after the text has been
        // copied out.
        appendSanitised(n.text, whole(s));
        raw_.clear();
        return true;
    }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        raw_.append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        std::string key;
        appendSanitised(key, whole(s));
        raw_.clear();
        // The member goes in with a null value as a placeholder; the next value event fills it
        // through slot() or add(). Duplicate keys are all kept, in document order.
        stack_.back().members.push_back(Member{std::move(key), Node{}});
        return true;
    }
    bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
        raw_.append(s.data(), s.size());
        return true;
    }
    // Only this event marks the node as an int64. A number above the int64 range, or one written
    // 1.0 or 1e2, arrives through the other two and is later refused by integer fields.
    bool on_int64(std::int64_t i, boost::json::string_view s, boost::system::error_code&) {
        return number(s, true, i);
    }
    bool on_uint64(std::uint64_t, boost::json::string_view s, boost::system::error_code&) {
        return number(s, false, 0);
    }
    bool on_double(double, boost::json::string_view s, boost::system::error_code&) {
        return number(s, false, 0);
    }
    bool on_bool(bool b, boost::system::error_code&) {
        Node n;
        n.kind = Node::Kind::Bool;
        n.boolean = b;
        return add(std::move(n));
    }
    bool on_null(boost::system::error_code&) { return add(Node{}); }
    bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

private:
    // The complete text of a string or key whose last part is s.
    std::string_view whole(boost::json::string_view s) {
        // A text that came in one piece is passed on without a copy. The view then points into the
        // parser's input, otherwise into raw_, and is good only until that changes.
        if (raw_.empty()) return {s.data(), s.size()};
        raw_.append(s.data(), s.size());
        return raw_;
    }

    bool number(boost::json::string_view s, bool isInt64, std::int64_t i) {
        raw_.append(s.data(), s.size());
        Node& n = slot();
        n.kind = Node::Kind::Number;
        n.isInt64 = isInt64;
        n.int64 = i;
        // A moved-from string has no specified content, so the clear after the move is what
        // guarantees an empty start for the next token.
        n.text = std::move(raw_);
        raw_.clear();
        return true;
    }
    bool open(Node::Kind k) {
        Node n;
        n.kind = k;
        stack_.push_back(std::move(n));
        return true;
    }
    // A container is attached to its parent only once complete. For [1,[2]] the inner array is
    // pushed, receives 2, then moves into the outer one's items; closing the outer array leaves
    // the stack empty and makes it the root.
    bool close() {
        Node n = std::move(stack_.back());
        stack_.pop_back();
        return add(std::move(n));
    }
    // Where the next scalar goes, made in place.
    Node& slot() {
        if (stack_.empty()) {
            root = Node{};
            return root;
        }
        // The reference points into the parent's vector, and the next element added there may move
        // it, so callers fill the node at once and do not keep it.
        Node& top = stack_.back();
        if (top.kind == Node::Kind::Array) return top.items.emplace_back();
        return top.members.back().value;
    }
    // Picks the same destination as slot(), but for a node that is already built, such as a closed
    // container.
    bool add(Node n) {
        if (stack_.empty()) {
            root = std::move(n);
        } else if (stack_.back().kind == Node::Kind::Array) {
            stack_.back().items.push_back(std::move(n));
        } else {
            stack_.back().members.back().value = std::move(n);
        }
        return true;
    }

    // Containers still open, outermost first. It is empty before the top-level value and again
    // after it.
    std::vector<Node> stack_;
    // Pieces of the string, key or number being read; empty between tokens, which whole() relies
    // on.
    std::string raw_;
};

// Reads exactly four hex digits in either case, so "00e9" gives 233. Too few characters or any
// other character gives -1, which lies outside both surrogate ranges.
int hexValue(std::string_view s, size_t at) {
    if (at + 4 > s.size()) return -1;
    int v = 0;
    for (size_t k = at; k < at + 4; ++k) {
        const char c = s[k];
        v <<= 4;
        if (c >= '0' && c <= '9') v |= c - '0';
        else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
        else return -1;
    }
    return v;
}

}  // namespace

bool replaceLoneSurrogates(std::string_view body, std::string& mended) {
    bool changed = false;
    size_t copied = 0;
    for (size_t i = body.find('\\'); i != std::string_view::npos && i + 1 < body.size(); i = body.find('\\', i)) {
        if (body[i + 1] != 'u') {
            i += 2;  // any other escape, \\ included
            continue;
        }
        const int unit = hexValue(body, i + 2);
        // Malformed digits give -1 and pass through here unchanged, so the parser gets to report
        // them. The step may run past the end, where find simply returns npos.
        if (unit < 0xD800 || unit > 0xDFFF) {
            i += 6;
            continue;
        }
        if (unit <= 0xDBFF && i + 7 < body.size() && body[i + 6] == '\\' && body[i + 7] == 'u') {
            const int low = hexValue(body, i + 8);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                i += 12;
                continue;
            }
        }
        mended.append(body.substr(copied, i - copied)).append("\\ufffd");
        i += 6;
        copied = i;
        changed = true;
    }
    // Adds what follows the last replacement; without it the mended body would be cut short there.
    if (changed) mended.append(body.substr(copied));
    return changed;
}

Error parseFirstValue(std::string_view body, Node& out) {
    std::string mended;
    // From here body may view mended, which therefore has to live until parsing is done.
    if (replaceLoneSurrogates(body, mended)) body = mended;
    // One parser per connection thread, reused request after request.
    thread_local boost::json::basic_parser<TreeBuilder> parser([] {
        boost::json::parse_options opt;
        // Deeper nesting is a parse error. The limit also bounds the recursion of toValue, which
        // descends once per level.
        opt.max_depth = kMaxDepth;
        opt.allow_invalid_utf8 = true;  // replaced with U+FFFD by the builder
        return opt;
    }());
    // Two resets are needed: this one clears the parser's own state, the next the half-built tree
    // in its handler.
    parser.reset();
    parser.handler().clear();
    boost::system::error_code ec;
    // more=true: stop after the first complete value and ignore what follows.
    parser.write_some(true, body.data(), body.size(), ec);
    if (ec) return Error::failure(ec.message());
    // Because more input was announced, a body that just stops, such as {"a":1 or an empty one,
    // raises no error code; done() is what tells it apart.
    if (!parser.done()) return Error::failure("unexpected end of JSON input");
    out = std::move(parser.handler().root);
    return {};
}

namespace {

// Every number goes through its literal, so "-0" keeps its sign and long
// integers round exactly as a float parser rounds them.
Error numberToDouble(const Node& n, double& out) {
    const char* first = n.text.data();
    const char* last = first + n.text.size();
    auto r = std::from_chars(first, last, out);
    // from_chars reports too large and too small alike and leaves out unset, so strtod settles it:
    // 1e-400 becomes 0 and is accepted, 1e400 becomes infinity and is refused.
    if (r.ec == std::errc::result_out_of_range) {
        // Underflow reads as zero (or the nearest subnormal); overflow fails.
        errno = 0;
        out = std::strtod(n.text.c_str(), nullptr);
        if (std::isinf(out)) return Error::failure("json: cannot unmarshal number " + n.text + " into Go value");
        return {};
    }
    if (r.ec != std::errc{}) return Error::failure("invalid number " + n.text);
    return {};
}

}  // namespace

// Converts depth first and gives up at the first number that does not fit. out is assigned only
// after success, so a failed array or object leaves it as it was.
Error toValue(const Node& node, Value& out) {
    switch (node.kind) {
    case Node::Kind::Null: out = Value{}; return {};
    case Node::Kind::Bool: out = Value{node.boolean}; return {};
    case Node::Kind::String: out = Value{node.text}; return {};
    // Integers become doubles too, even when the node holds an exact int64: 9007199254740993 turns
    // into 9007199254740992.
    case Node::Kind::Number: {
        double d = 0;
        if (auto err = numberToDouble(node, d)) return err;
        out = Value{d};
        return {};
    }
    case Node::Kind::Array: {
        ValueList list;
        list.reserve(node.items.size());
        for (const auto& item : node.items) {
            Value v;
            if (auto err = toValue(item, v)) return err;
            list.push_back(std::move(v));
        }
        out = Value{std::move(list)};
        return {};
    }
    case Node::Kind::Object: {
        ValueMap map;
        for (const auto& [key, member] : node.members) {
            Value v;
            if (auto err = toValue(member, v)) return err;
            map.insert_or_assign(key, std::move(v));  // the last duplicate wins
        }
        out = Value{std::move(map)};
        return {};
    }
    }
    return {};
}

}  // namespace tarnel::json

namespace tarnel::json {

// Only key is folded, so lowerField must already be lower case. The two indexes run apart because
// a folded character may take several bytes: a leading U+017F uses two bytes of key but matches
// the single s of "slot".
bool equalFold(std::string_view key, std::string_view lowerField) {
    size_t f = 0;
    for (size_t i = 0; i < key.size(); ++i, ++f) {
        if (f == lowerField.size()) return false;
        char c = key[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        } else if (key.compare(i, 3, "\xE2\x84\xAA") == 0) {  // U+212A KELVIN SIGN
            c = 'k';
            i += 2;
        } else if (key.compare(i, 2, "\xC5\xBF") == 0) {  // U+017F LATIN SMALL LETTER LONG S
            c = 's';
            i += 1;
        }
        if (c != lowerField[f]) return false;
    }
    // Rejects a key that is merely a prefix, such as "por" for "port".
    return f == lowerField.size();
}

}  // namespace tarnel::json

namespace tarnel {
namespace {

using json::Node;
using json::equalFold;

// Ties a key to a place in the record. The target is untyped and assign casts it by kind, so the
// two must agree. ItemAddress also needs present, and WriteList needs badItem, as both are
// dereferenced without a test.
struct Field {
    enum class Kind { String, Int, Dynamic, WriteList, ItemAddress };
    std::string_view key;
    Kind kind;
    void* target;
    bool* present = nullptr;  // set when the key is given with a value other than null
    BadItem* badItem = nullptr;  // lists: the first item of the wrong kind
};

Field stringField(std::string_view key, std::string& target, bool* present = nullptr) {
    return {key, Field::Kind::String, &target, present};
}
Field intField(std::string_view key, std::int64_t& target) { return {key, Field::Kind::Int, &target}; }
Field valueField(std::string_view key, Value& target, bool* present = nullptr) {
    return {key, Field::Kind::Dynamic, &target, present};
}
Field writeListField(std::string_view key, std::vector<WriteItem>& target, bool& present, BadItem& bad) {
    return {key, Field::Kind::WriteList, &target, &present, &bad};
}

Error typeError(std::string_view what, std::string_view key) {
    return Error::failure("json: cannot unmarshal " + std::string(what) + " into field " + std::string(key));
}

// Declared ahead because the calls form a ring: decodeMembers, assign, assignWrites and back. It
// ends after one round, since the table for a write item holds no list field.
template <size_t N>
Error decodeMembers(Node& object, const Field (&fields)[N]);

void noteBad(BadItem& bad, std::size_t index) {
    if (!bad.found) bad = BadItem{true, index};
}

// Each item an object with a string "address" and any "value", its keys
// matched like a request's.
Error assignWrites(Node& n, std::vector<WriteItem>& out, BadItem& bad) {
    // A second "writes" key in the same body replaces the first list instead of adding to it.
    out.clear();
    out.reserve(n.items.size());
    for (std::size_t i = 0; i < n.items.size(); ++i) {
        // Added before the item is judged, so bad items take a place as well and positions in out
        // match those in the body's array.
        WriteItem& item = out.emplace_back();
        Node& obj = n.items[i];
        bool hasAddress = false;
        if (obj.kind != Node::Kind::Object) {
            noteBad(bad, i);
            continue;
        }
        // A value that does not decode fails the body as in the single form.
        const Field fields[] = {{"address", Field::Kind::ItemAddress, &item.address, &hasAddress},
                                valueField("value", item.value)};
        if (Error err = decodeMembers(obj, fields)) return err;
        if (!hasAddress) noteBad(bad, i);
    }
    return {};
}

// Stores one member into its field; null leaves a string or integer as it is.
Error assign(const Field& field, Node& n) {
    // Set before the kind is checked, so a value of the wrong kind still counts as given. A null
    // does not take back what an earlier duplicate key set.
    if (field.present && n.kind != Node::Kind::Null) *field.present = true;
    switch (field.kind) {
    case Field::Kind::ItemAddress:
        // Given only as a string; anything else leaves the item without one.
        *field.present = n.kind == Node::Kind::String;
        if (*field.present) *static_cast<std::string*>(field.target) = std::move(n.text);
        return {};
    case Field::Kind::String:
        if (n.kind == Node::Kind::Null) return {};
        if (n.kind != Node::Kind::String) return typeError("non-string", field.key);
        *static_cast<std::string*>(field.target) = std::move(n.text);
        return {};
    case Field::Kind::Int:
        if (n.kind == Node::Kind::Null) return {};
        // The number must have been read as an int64: 502 is accepted, while 502.0 is refused
        // although it is whole.
        if (n.kind != Node::Kind::Number || !n.isInt64) return typeError("non-int64", field.key);
        *static_cast<std::int64_t*>(field.target) = n.int64;
        return {};
    case Field::Kind::Dynamic:
        // Here null is stored as an empty Value, unlike in the string and integer cases, while the
        // present flag stays unset.
        return json::toValue(n, *static_cast<Value*>(field.target));
    case Field::Kind::WriteList:
        // A null list leaves its flag unset, so the request is handled as the single form.
        if (n.kind == Node::Kind::Null) return {};
        if (n.kind != Node::Kind::Array) return typeError("non-array", field.key);
        return assignWrites(n, *static_cast<std::vector<WriteItem>*>(field.target), *field.badItem);
    }
    return {};
}

// Maps an object's members onto `fields`: exact key first, then
// case-insensitive; unknown keys are skipped.
template <size_t N>
Error decodeMembers(Node& object, const Field (&fields)[N]) {
    Error firstError;
    // Members are applied in document order, so of several keys for one field the last wins; "IP"
    // after "ip" overwrites it although its match is only case-insensitive.
    for (auto& [key, member] : object.members) {
        const Field* match = nullptr;
        for (const auto& f : fields)
            if (f.key == key) { match = &f; break; }
        if (!match) {
            for (const auto& f : fields)
                if (equalFold(key, f.key)) { match = &f; break; }
        }
        if (!match) continue;
        // Like a streaming decoder, keep going after a kind error so later
        // keys still land, but report the first error.
        if (auto err = assign(*match, member); err && !firstError) firstError = err;
    }
    return firstError;
}

// Maps the first JSON value of `body` onto `fields`. A null top level
// leaves every field as it is.
template <size_t N>
Error decodeRecord(std::string_view body, const Field (&fields)[N]) {
    Node root;
    // A syntax error returns before any field is touched, whereas a kind error further on can
    // leave the record partly filled.
    if (auto err = json::parseFirstValue(body, root)) return err;
    if (root.kind == Node::Kind::Null) return {};
    if (root.kind != Node::Kind::Object) return Error::failure("json: cannot unmarshal non-object into record");
    return decodeMembers(root, fields);
}

}  // namespace

// The table points straight into out, and a key absent from the body leaves its field alone, so
// defaults are whatever out held at the call.
Error decodeConnectReq(std::string_view body, ConnectReq& out) {
    const Field fields[] = {
        stringField("protocol", out.Protocol),
        stringField("ip", out.IP),
        intField("port", out.Port),
        intField("rack", out.Rack),
        intField("slot", out.Slot),
        stringField("device", out.Device),
        intField("baud_rate", out.BaudRate),
        intField("data_bits", out.DataBits),
        stringField("parity", out.Parity),
        intField("stop_bits", out.StopBits),
        intField("slave_id", out.SlaveID),
        stringField("url", out.URL),
        intField("timeout_ms", out.TimeoutMs),
        intField("timeout", out.Timeout),
        stringField("security_policy", out.SecurityPolicy),
        stringField("security_mode", out.SecurityMode),
        stringField("username", out.Username),
        stringField("password", out.Password),
    };
    return decodeRecord(body, fields);
}

// The flags for address and value exist so that the caller can refuse a body that gives them along
// with "writes".
Error decodeWriteReq(std::string_view body, WriteReq& out) {
    const Field fields[] = {
        stringField("connection_id", out.ConnectionID),
        stringField("address", out.Address, &out.HasAddress),
        valueField("value", out.Value_, &out.HasValue),
        writeListField("writes", out.Writes, out.HasWrites, out.BadWrite),
    };
    return decodeRecord(body, fields);
}

// Depth and MaxReferences are checked here only for being int64; their range is the caller's to
// enforce.
Error decodeBrowseReq(std::string_view body, BrowseReq& out) {
    const Field fields[] = {
        stringField("connection_id", out.ConnectionID),
        stringField("node_id", out.NodeID),
        intField("depth", out.Depth),
        intField("max_references", out.MaxReferences),
    };
    return decodeRecord(body, fields);
}

Error decodeDisconnectReq(std::string_view body, DisconnectReq& out) {
    const Field fields[] = {stringField("connection_id", out.ConnectionID)};
    return decodeRecord(body, fields);
}

}  // namespace tarnel
