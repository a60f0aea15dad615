/*
 * Moves payloads between wire bytes and protobuf messages, reporting failure as a text that is
 * empty on success. Parsing checks the wire form first, rewrites the bytes without unlisted fields
 * if there are any, and only then calls the protobuf parser. The rewriting walks the bytes without
 * bounds checks, so it depends on that check having passed. Serializing appends to the caller's
 * string.
 */
#include "payload_messages.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <vector>

#include "sparkplug_b/wire_schema.h"
#include "sparkplug_b/wire_writer.h"

namespace brevmark::sparkplug_b {
namespace {

using namespace wire_schema;

// Copies the listed fields of a checked message, dropping everything else.
void copy_listed(const std::uint8_t* p, const std::uint8_t* end, Msg msg, std::string& out) {
    const MessageShape& shape = kSchema.shapes[msg];
    std::vector<std::uint32_t> open_groups;
    while (p < end) {
        const std::uint8_t* field_start = p;
        std::uint64_t key = 0;
        int shift = 0;
        while (*p & 0x80) key |= static_cast<std::uint64_t>(*p++ & 0x7F) << (7 * shift++);
        // Varints carry the low seven bits first: 82 01 gives 2 + (1 << 7) = 130, which is field
        // number 16 with wire type 2.
        key |= static_cast<std::uint64_t>(*p++) << (7 * shift);
        std::uint32_t number = static_cast<std::uint32_t>(key >> 3);
        std::uint32_t wire = static_cast<std::uint32_t>(key & 7);
        const Field* field = number < kMaxListed ? &shape.fields[number] : nullptr;
        // Nothing inside an open group is kept. The end tag goes too, since this is evaluated
        // before its group is popped.
        bool keep = open_groups.empty() && field && field->kind != Kind::Unlisted;
        const std::uint8_t* value_start = p;
        std::uint64_t length = 0;
        switch (wire) {
            case kVarint:
                while (*p++ & 0x80) {
                }
                break;
            case kFixed64: p += 8; break;
            case kFixed32: p += 4; break;
            case kLengthDelimited:
                shift = 0;
                while (*p & 0x80) length |= static_cast<std::uint64_t>(*p++ & 0x7F) << (7 * shift++);
                length |= static_cast<std::uint64_t>(*p++) << (7 * shift);
                value_start = p;
                p += length;
                break;
            case kStartGroup: open_groups.push_back(number); break;
            case kEndGroup: open_groups.pop_back(); break;
        }
        if (!keep) continue;
        // A nested message is rebuilt, not copied, because dropping fields inside it changes its
        // length prefix.
        if (field->kind == Kind::Message) {
            std::string body;
            copy_listed(value_start, p, field->message, body);
            put_length_delimited(out, number, body);
        } else {
            out.append(reinterpret_cast<const char*>(field_start), static_cast<std::size_t>(p - field_start));
        }
    }
}

}  // namespace

std::string strip_unlisted_fields(const std::uint8_t* data, std::size_t size) {
    std::string out;
    out.reserve(size);
    copy_listed(data, data + size, kPayload, out);
    return out;
}

// A refusal before ParseFromArray leaves out as it was; a failed parse leaves it empty.
std::string parse_payload(const std::uint8_t* data, std::size_t size, Payload& out) {
    WireCheck check = check_payload_wire(data, size);
    if (!check.error.empty()) return check.error;
    // Unlisted fields are dropped, not kept as unknown fields of the message.
    std::string stripped;
    if (check.has_unlisted) {
        // data points into stripped from here on, so stripped is declared outside this block to
        // live until the parse.
        stripped = strip_unlisted_fields(data, size);
        data = reinterpret_cast<const std::uint8_t*>(stripped.data());
        size = stripped.size();
    }
    // The rules above are stricter than the runtime's, so what passes them
    // parses; the runtime only takes sizes that fit an int.
    if (size > static_cast<std::size_t>(INT_MAX)) {
        return "Payload: input of " + std::to_string(size) + " bytes is too large";
    }
    if (!out.ParseFromArray(data, static_cast<int>(size))) {
        out.Clear();
        return "Payload: failed to parse";
    }
    return {};
}

std::string serialize_payload(const Payload& payload, std::string& out) {
    std::size_t required = payload.ByteSizeLong();
    // A protobuf message is at most INT_MAX bytes; the string takes at most
    // its max_size() in all.
    std::size_t room = std::min<std::size_t>(static_cast<std::size_t>(INT_MAX), out.max_size() - out.size());
    // Checked before the resize, so a refusal leaves out untouched.
    if (required > room) {
        return "Payload: encoding needs " + std::to_string(required) + " bytes, room for " +
               std::to_string(room);
    }
    std::size_t start = out.size();
    out.resize(start + required);
    // Uses the sizes cached by ByteSizeLong above, so that call must come first and the message
    // must not change in between.
    payload.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(out.data() + start));
    return {};
}

}  // namespace brevmark::sparkplug_b
