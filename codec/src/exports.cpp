// The C interface: the eight exported functions. Each checks its pointers,
// converts through one internal operation and hands over a malloc'd result.
// Error texts stay inside; nothing unwinds into the caller.
#include "brevmark.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "core/metrics/infer_datatype.h"
#include "core/session/decode.h"
#include "core/session/encode.h"
#include "json_reader.h"
#include "sparkplug_b/datatype_codes.h"

namespace {

// Ends the process, so nothing after a call to it runs. The flush comes first because abort() need
// not write out buffered stream text.
[[noreturn]] void fatal(const char* function, const char* what) {
    std::fprintf(stderr, "brevmark: internal fault in %s: %s\n", function, what);
    std::fflush(stderr);
    std::abort();
}

// Call this only from inside a catch block: the bare throw raises the exception being handled
// again so that its type can be told apart here. With none in flight it would end in
// std::terminate without a message.
[[noreturn]] void fatal_current(const char* function) {
    try {
        throw;
    } catch (const std::exception& e) {
        fatal(function, e.what());
    } catch (...) {
        fatal(function, "unknown exception");
    }
}

// Bad input and internal faults part ways here: a payload that does not decode gives nullptr,
// while an exception such as std::bad_alloc ends the process through fatal_current.
char* decode(const std::uint8_t* payload, std::size_t payload_len) {
    if (payload == nullptr) return nullptr;
    if (payload_len > static_cast<std::size_t>(PTRDIFF_MAX)) fatal("decode_payload_c", "payload_len too large");
    try {
        auto decoded = brevmark::decode_payload_text(payload, payload_len);
        if (!decoded.ok()) return nullptr;
        // The caller gets a bare char* without a length, so a zero byte inside the text would cut
        // it short for C string functions. Such a result is refused, and decoded still owns the
        // buffer at this point.
        if (std::memchr(decoded.value.text.get(), '\0', decoded.value.size) != nullptr) return nullptr;
        return decoded.value.text.release();
    } catch (...) {
        fatal_current("decode_payload_c");
    }
}

using EncodeBytes = brevmark::Result<brevmark::PayloadBytes> (*)(std::uint64_t, std::uint64_t, std::string_view);

// The function argument only names the export in a fatal message, since several exports share this
// path. *out_len is written on success alone, so after nullptr it holds whatever the caller had in
// it.
std::uint8_t* encode(const char* function, EncodeBytes encode_bytes, std::uint64_t timestamp, std::uint64_t seq,
                     const char* metrics_json, std::size_t* out_len) {
    if (metrics_json == nullptr || out_len == nullptr) return nullptr;
    try {
        // Text that is not valid UTF-8 is refused by the reader.
        std::string_view text(metrics_json);
        auto encoded = encode_bytes(timestamp, seq, text);
        if (!encoded.ok()) return nullptr;
        *out_len = encoded.value.size;
        return encoded.value.data.release();
    } catch (...) {
        fatal_current(function);
    }
}

}  // namespace

extern "C" {

char* decode_payload_c(const uint8_t* payload, size_t payload_len) { return decode(payload, payload_len); }

char* payload_decode_c(const uint8_t* payload, size_t payload_len) { return decode_payload_c(payload, payload_len); }

uint8_t* encode_payload_c(uint64_t timestamp, uint64_t seq, const char* metrics_json, size_t* out_len) {
    return encode("encode_payload_c", brevmark::encode_payload_bytes, timestamp, seq, metrics_json, out_len);
}

uint8_t* encode_payload_ext_c(uint64_t timestamp, uint64_t seq, const char* metrics_json, size_t* out_len) {
    return encode("encode_payload_ext_c", brevmark::encode_payload_bytes_ext, timestamp, seq, metrics_json, out_len);
}

uint8_t* payload_encode_c(uint64_t timestamp, uint64_t seq, const char* metrics_json, size_t* out_len) {
    return encode_payload_c(timestamp, seq, metrics_json, out_len);
}

// There is no separate error result: nullptr and text that read_json refuses both give kString, so
// kString alone does not show that the text was read.
uint32_t infer_datatype_c(const char* value_json) {
    if (value_json == nullptr) return brevmark::datatype::kString;
    try {
        // Text that is not valid UTF-8 is refused by the reader.
        std::string_view text(value_json);
        auto read = brevmark::read_json(text);
        if (!read.ok()) return brevmark::datatype::kString;
        return brevmark::infer_datatype_internal(read.value);
    } catch (...) {
        fatal_current("infer_datatype_c");
    }
}

void free_json_string(char* json) { std::free(json); }

void free_payload_bytes(uint8_t* bytes, size_t len) {
    if (bytes == nullptr || len == 0) return;
    std::free(bytes);
}

}  // extern "C"
