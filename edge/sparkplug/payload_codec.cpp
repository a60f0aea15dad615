/*
 * Wraps brevmark's C calls: each returned buffer is copied into a std::string and freed here, and
 * a null result becomes nullopt. withoutSeq makes no library call and works on the encoded bytes,
 * copying the fields it keeps unchanged.
 */
#include "edge/sparkplug/payload_codec.h"

#include <brevmark.h>

namespace tarnel::edge {

std::optional<std::string> encodePayload(std::uint64_t timestamp, std::uint64_t seq, const std::string& metricsJson) {
    std::size_t len = 0;
    std::uint8_t* bytes = encode_payload_ext_c(timestamp, seq, metricsJson.c_str(), &len);
    if (!bytes) return std::nullopt;
    // The length is passed because the encoded bytes are binary and may contain zeros.
    std::string out(reinterpret_cast<const char*>(bytes), len);
    free_payload_bytes(bytes, len);
    return out;
}

namespace {

// Reads a base-128 varint at `at`; false past the end or beyond 10 bytes.
bool readVarint(std::string_view s, std::size_t& at, std::uint64_t& value) {
    value = 0;
    // Each byte carries seven bits, lowest group first, and a clear top bit ends the number: 0xAC
    // 0x02 gives 44 + (2 << 7) = 300.
    for (int shift = 0; shift < 70 && at < s.size(); shift += 7) {
        const auto byte = static_cast<unsigned char>(s[at++]);
        value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        if (!(byte & 0x80)) return true;
    }
    return false;
}

}  // namespace

// Walks the top-level fields and copies all but seq (field 3, a varint).
std::string withoutSeq(std::string_view payload) {
    constexpr std::uint64_t kSeqField = 3;
    std::string out;
    out.reserve(payload.size());
    std::size_t at = 0;
    while (at < payload.size()) {
        const std::size_t start = at;
        std::uint64_t key = 0, n = 0;
        // On input it cannot walk, the function returns the whole payload unchanged, seq included.
        if (!readVarint(payload, at, key)) return std::string(payload);
        // The low three bits of the key are the wire type and the rest is the field number, so seq
        // has the key 3 << 3 = 24.
        switch (key & 7) {
        case 0:
            if (!readVarint(payload, at, n)) return std::string(payload);
            break;
        case 1: at += 8; break;
        case 2:
            // Compared with the bytes left, because at + n could overflow for a huge n.
            if (!readVarint(payload, at, n) || n > payload.size() - at) return std::string(payload);
            at += n;
            break;
        case 5: at += 4; break;
        default: return std::string(payload);
        }
        // Catches the fixed-width cases, which advance by 8 or 4 without looking at the end.
        if (at > payload.size()) return std::string(payload);
        if ((key >> 3) != kSeqField) out.append(payload.substr(start, at - start));
    }
    return out;
}

std::optional<std::string> decodePayload(std::string_view payload) {
    static const char kEmpty = 0;
    // An empty view may hold a null pointer, so the call gets a valid address with size 0 instead.
    const char* data = payload.data() ? payload.data() : &kEmpty;
    char* json = decode_payload_c(reinterpret_cast<const std::uint8_t*>(data), payload.size());
    if (!json) return std::nullopt;
    std::string out(json);
    free_json_string(json);
    return out;
}

}  // namespace tarnel::edge
