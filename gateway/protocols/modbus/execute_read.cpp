// Read execution: one request to the device, its reply decoded by data type.
#include <bit>
#include <cstring>
#include <fmt/format.h>

#include "protocols/modbus/convert.h"
#include "protocols/modbus/execute.h"

namespace tarnel::modbus {
namespace {

// The value and type stay empty, so a caller must look at the error before using either.
ReadOutcome fail(std::string text, bool deviceFault) {
    return ReadOutcome{ReadResult{Value{}, "", Error::failure(std::move(text))}, deviceFault};
}

ReadOutcome ok(Value v, std::string type) { return ReadOutcome{ReadResult{std::move(v), std::move(type), {}}, false}; }

// A null `order` means the bytes already come most significant first; otherwise they are
// rearranged by it before being read as one big-endian word. The bits are then taken as a float
// pattern, not converted as a number: 0x3FC00000 gives 1.5.
double float32At(const std::uint8_t* p, const std::array<std::uint8_t, 4>* order) {
    std::uint32_t bits = order ? be32(permute(p, *order).data()) : be32(p);
    return static_cast<double>(std::bit_cast<float>(bits));
}

std::string textOf(const std::uint8_t* p, std::size_t n, bool swapped) {
    std::string s(reinterpret_cast<const char*>(p), n);
    // The swap has to come before the trimming, because the padding of an odd-length text sits in
    // the first byte of its last pair until then: the bytes 42 41 00 43 become "ABC" plus a NUL,
    // which the loop below can remove.
    if (swapped)
        for (std::size_t i = 0; i + 1 < n; i += 2) std::swap(s[i], s[i + 1]);
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

ReadOutcome decodeBits(const ParsedAddress& pa, std::span<const std::uint8_t> data, bool coils) {
    if (pa.IsBlockRead) {
        // Every bit asked for must be in the reply: a short one is never
        // padded with false.
        std::size_t want = (pa.Length + 7) / 8;
        // Bits come eight to a byte, rounded up: 10 of them need (10 + 7) / 8 = 2 bytes. A longer
        // reply is accepted and its surplus ignored.
        if (data.size() < want)
            return fail(fmt::format("insufficient bytes returned (expected {}, got {})", want, data.size()), true);
        ValueList list;
        list.reserve(pa.Length);
        for (std::size_t i = 0; i < pa.Length; ++i) {
            std::size_t byte = i / 8;
            // Modbus packs the lowest bit first, so item 9 is bit 1 of byte 1. The loop stops at
            // Length, which leaves out the filler bits of the last byte.
            list.emplace_back(((data[byte] >> (i % 8)) & 1) != 0);
        }
        return ok(Value(std::move(list)), "dataset");
    }
    if (data.empty())
        return fail(coils ? fmt::format("empty response for coil at {}", pa.Address)
                          : fmt::format("empty response for discrete input at {}", pa.Address),
                    true);
    return ok(Value((data[0] & 1) != 0), "boolean");
}

// Reads through `b` without looking at the size of `data`. DecodeRead must first have made sure
// that it holds 2 * Length bytes and the full width of a fixed-size type.
ReadOutcome decodeRegisters(const ParsedAddress& pa, std::span<const std::uint8_t> data) {
    const std::uint8_t* b = data.data();
    const std::string_view t = pa.DataType;
    auto integer = [](std::int64_t v) { return ok(Value(v), "int"); };
    auto real = [](double v) { return ok(Value(v), "float"); };

    if (t == "uint16") return integer(be16(b));
    // The cast to a signed 16-bit type extends the sign: 0xFFFE gives -2 here but 65534 as uint16.
    if (t == "int16") return integer(static_cast<std::int16_t>(be16(b)));
    if (t == "int32") return integer(static_cast<std::int32_t>(be32(b)));
    if (t == "int32-swapped") return integer(static_cast<std::int32_t>(be32(permute(b, kOrderCDAB).data())));
    if (t == "uint32") return integer(be32(b));
    if (t == "uint32-swapped") return integer(be32(permute(b, kOrderCDAB).data()));
    if (t == "int64") return integer(static_cast<std::int64_t>(be64(b)));
    // Does not go through `integer`, whose signed parameter cannot hold values from 2^63 up. The
    // reported type is "int" all the same.
    if (t == "uint64") return ok(Value(be64(b)), "int");
    if (t == "float32") return real(float32At(b, nullptr));
    if (t == "float-swapped") return real(float32At(b, &kOrderCDAB));
    if (t == "float-badc") return real(float32At(b, &kOrderBADC));
    if (t == "float-dcba") return real(float32At(b, &kOrderDCBA));
    if (t == "double") return real(std::bit_cast<double>(be64(b)));
    if (t == "double-swapped") return real(std::bit_cast<double>(be64(permute(b, kOrderWordsReversed).data())));
    if (t == "string" || t == "string-swapped")
        return ok(Value(textOf(b, 2u * pa.Length, t == "string-swapped")), "string");
    // BitIndex counts from the least significant bit and must be 0 to 15: 0x0008 reads as true for
    // index 3 only.
    if (t == "bit") return ok(Value(((be16(b) >> pa.BitIndex) & 1) != 0), "boolean");
    if (t == "block" || t == "block-int16") {
        ValueList list;
        list.reserve(pa.Length);
        for (std::size_t i = 0; i < pa.Length; ++i) {
            std::uint16_t w = be16(b + 2 * i);
            // Both arms widen to the same signed 64-bit type, so the list is uniform: 0xFFFF
            // becomes 65535 for "block" and -1 for "block-int16".
            list.emplace_back(t == "block" ? std::int64_t{w} : std::int64_t{static_cast<std::int16_t>(w)});
        }
        return ok(Value(std::move(list)), "dataset");
    }
    // Not a device fault: the type would be just as unknown after a reconnect.
    return fail(fmt::format("unsupported datatype: {}", t), false);
}

}  // namespace

ReadOutcome ExecuteRead(ModbusClient* client, const ParsedAddress& pa) {
    if (client == nullptr) return fail("modbus client is not connected", true);
    const bool coils = pa.Prefix == "coil";
    if (coils || pa.Prefix == "discrete") {
        ClientResult r = coils ? client->ReadCoils(pa.Address, pa.Length)
                               : client->ReadDiscreteInputs(pa.Address, pa.Length);
        if (r.err) {
            std::string text = coils ? fmt::format("failed to read coil(s) at {} (qty {}): {}", pa.Address,
                                                   pa.Length, r.err.text())
                                     : fmt::format("failed to read discrete input(s) at {} (qty {}): {}",
                                                   pa.Address, pa.Length, r.err.text());
            // `sent` serves as the fault flag. A request the client turned down before sending
            // would be turned down again, so a reconnect could not help.
            return fail(std::move(text), r.sent);
        }
        return DecodeRead(pa, r.data);
    }

    bool holding = pa.Prefix == "hr";
    // Tested before the request is chosen; otherwise an unknown prefix would be read as input
    // registers.
    if (!holding && pa.Prefix != "ir") return fail(fmt::format("unknown register prefix: {}", pa.Prefix), false);

    ClientResult r = holding ? client->ReadHoldingRegisters(pa.Address, pa.Length)
                             : client->ReadInputRegisters(pa.Address, pa.Length);
    if (r.err) {
        std::string text = holding ? fmt::format("failed to read holding registers at {} (qty {}): {}", pa.Address,
                                                 pa.Length, r.err.text())
                                   : fmt::format("failed to read input registers at {} (qty {}): {}", pa.Address,
                                                 pa.Length, r.err.text());
        return fail(std::move(text), r.sent);
    }
    return DecodeRead(pa, r.data);
}

ReadOutcome DecodeRead(const ParsedAddress& pa, std::span<const std::uint8_t> data) {
    // Bits branch off before the size check below, which counts two bytes per item: 8 coils arrive
    // in 1 byte, not 16.
    if (pa.Prefix == "coil" || pa.Prefix == "discrete") return decodeBits(pa, data, pa.Prefix == "coil");
    std::size_t want = 2u * pa.Length;
    if (data.size() < want)
        return fail(fmt::format("insufficient bytes returned (expected {}, got {})", want, data.size()), true);

    // Every fixed-size type needs at least its own registers; the grammar
    // guarantees them, but a hand-made record might not.
    static constexpr std::pair<std::string_view, std::size_t> kWidths[] = {
        {"uint16", 2}, {"int16", 2}, {"bit", 2}, {"int32", 4}, {"int32-swapped", 4}, {"uint32", 4},
        {"uint32-swapped", 4}, {"float32", 4}, {"float-swapped", 4}, {"float-badc", 4}, {"float-dcba", 4},
        {"int64", 8}, {"uint64", 8}, {"double", 8}, {"double-swapped", 8}};
    for (auto [name, width] : kWidths) {
        // Types outside the table pass on the Length check alone. That is enough for strings and
        // blocks, whose size follows from Length; unknown types are turned down in
        // decodeRegisters.
        if (pa.DataType != name) continue;
        // Catches a Length too small for the type: a float32 with Length 1 passes the first check
        // with 2 bytes, but decoding it would read 4.
        if (data.size() < width)
            return fail(fmt::format("insufficient bytes returned (expected {}, got {})", width, data.size()), true);
        break;
    }

    return decodeRegisters(pa, data);
}

}  // namespace tarnel::modbus
