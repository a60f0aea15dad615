// Write execution: the target checked, the value converted and encoded in
// the byte order its data type names, then one write request (a read and a
// write for a single bit).
#include <algorithm>
#include <bit>
#include <fmt/format.h>

#include "protocols/modbus/convert.h"
#include "protocols/modbus/execute.h"
#include "core/value_format.h"
#include "util/gofmt.h"

namespace tarnel::modbus {
namespace {

WriteOutcome refuse(std::string text) { return WriteOutcome{Error::failure(std::move(text)), false, false}; }

// Wraps a client failure; a failure the client found before sending is not
// the device's fault.
WriteOutcome fromClient(const ClientResult& r, std::string_view prefix) {
    // A default outcome carries no error and both flags false, which is how success is reported.
    if (!r.err) return {};
    return WriteOutcome{r.err.wrap(prefix), r.sent, r.mayHaveActed};
}

WriteOutcome writeCoils(ModbusClient& client, const ParsedAddress& pa, const Value& value) {
    if (!pa.IsBlockRead) {
        // Only a real boolean is accepted; a number such as 1 is refused rather than taken as
        // true.
        const bool* b = value.getIf<bool>();
        if (b == nullptr) return refuse("value must be a boolean for coil write");
        // 0xFF00 and 0x0000 are the protocol's own codes for on and off; a plain 1 would not be a
        // valid coil value.
        return fromClient(client.WriteSingleCoil(pa.Address, *b ? 0xFF00 : 0x0000), "failed to write single coil");
    }
    const ValueList* list = value.getIf<ValueList>();
    if (list == nullptr) return refuse("value for block coil write must be an array of booleans");
    // One bit per coil, rounded up to whole bytes and zeroed, so false elements need no work and
    // spare bits stay 0: 10 coils take 2 bytes with 6 bits to spare.
    Bytes packed((list->size() + 7) / 8, 0);
    for (std::size_t i = 0; i < list->size(); ++i) {
        const bool* b = (*list)[i].getIf<bool>();
        // Packing finishes before the request is made, so one bad element refuses the whole list
        // and no coil is written.
        if (b == nullptr) return refuse("elements for block coil write must be booleans");
        // Lowest bit first, matching decodeBits: element 9 sets 0x02 in byte 1.
        if (*b) packed[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    }
    if (list->empty()) return refuse("cannot write empty coil array");
    // The number of coils written is the size of the list; pa.Length plays no part here.
    return fromClient(client.WriteMultipleCoils(pa.Address, list->size(), packed),
                      "failed to write multiple coils");
}

// A register is written as a whole, so the other 15 bits are first read and then sent back
// unchanged. The two requests belong together: the caller must hold its lock across both, or
// another call on the same driver could change the register in between and have that change
// undone.
WriteOutcome writeBit(ModbusClient& client, const ParsedAddress& pa, const Value& value) {
    const bool* b = value.getIf<bool>();
    if (b == nullptr) return refuse("value must be a boolean for bit write");
    ClientResult r = client.ReadHoldingRegisters(pa.Address, 1);
    // Nothing has been written yet: a failed read leaves the write free to
    // be tried again.
    r.mayHaveActed = false;
    if (r.err) return fromClient(r, "failed to read register before bit write");
    if (r.data.size() < 2) {
        // A short reply counts as a device fault, yet no write has gone out, so the driver may
        // reconnect and run the whole read and write again.
        return WriteOutcome{Error::failure(fmt::format(
                                "failed to read register before bit write: insufficient bytes returned (expected 2, got {})",
                                r.data.size())),
                            true, false};
    }
    std::uint16_t reg = be16(r.data.data());
    std::uint16_t mask = static_cast<std::uint16_t>(1u << pa.BitIndex);
    // With index 3 the mask is 0x0008: true turns 0x0011 into 0x0019, and false turns it back. The
    // casts are needed because the bit operators work on int.
    reg = *b ? static_cast<std::uint16_t>(reg | mask) : static_cast<std::uint16_t>(reg & ~mask);
    return fromClient(client.WriteSingleRegister(pa.Address, reg), "failed to write back modified bit register");
}

// Lets a string target take a value of another kind by writing its text, such as "true" for a
// boolean. Strings pass through as they are.
std::string textForm(const Value& v) {
    if (const std::string* s = v.getIf<std::string>()) return *s;
    if (const bool* b = v.getIf<bool>()) return *b ? "true" : "false";
    if (const double* d = v.getIf<double>()) return gofmt::formatFloatV(*d);
    if (const std::int64_t* i = v.getIf<std::int64_t>()) return std::to_string(*i);
    if (const std::uint64_t* u = v.getIf<std::uint64_t>()) return std::to_string(*u);
    return gofmt::formatValueV(v);
}

WriteOutcome writeString(ModbusClient& client, const ParsedAddress& pa, const Value& value, bool swapped) {
    std::string text = textForm(value);
    // A given Length fixes the size, so shorter text is padded and longer text is cut to fit. With
    // Length 0 the text decides, rounded up to whole registers: 5 characters of one byte each take
    // 6 bytes, or 3 registers.
    std::size_t n = pa.Length > 0 ? 2u * pa.Length : text.size() + (text.size() % 2);
    // The zero fill is the padding; textOf strips it again when the string is read back.
    Bytes buf(n, 0);
    std::copy_n(text.begin(), std::min(n, text.size()), buf.begin());
    // Done after the padding, so that the last character of an odd-length text trades places with
    // its NUL: "ABC" goes out as 42 41 00 43. `n` is even in both cases above, so no byte is left
    // without a partner.
    if (swapped)
        for (std::size_t i = 0; i + 1 < n; i += 2) std::swap(buf[i], buf[i + 1]);
    return fromClient(client.WriteMultipleRegisters(pa.Address, n / 2, buf),
                      swapped ? "failed to write string-swapped" : "failed to write string");
}

WriteOutcome writeBlock(ModbusClient& client, const ParsedAddress& pa, const Value& value) {
    const ValueList* list = value.getIf<ValueList>();
    if (list == nullptr) return refuse("value must be an array of numbers for block write");
    Bytes buf(2 * list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
        const Value& e = (*list)[i];
        // Has to come before the conversion below, which dereferences its optional result without
        // testing it.
        if (!e.is<double>() && !e.is<std::int64_t>()) return refuse("array elements must be numbers");
        if (Error e16 = checkIntegerRange(e, 16)) return refuse(fmt::format("array element {}: {}", i, e16.text()));
        // Each element fills two bytes, high byte first, at twice its index: element 3 goes to
        // bytes 6 and 7.
        putBe16(&buf[2 * i], static_cast<std::uint16_t>(*toIntegerBits(e, IntTarget::Narrow)));
    }
    // As with coils, the list decides how many registers are written, not pa.Length.
    return fromClient(client.WriteMultipleRegisters(pa.Address, list->size(), buf), "failed to write multiple registers");
}

WriteOutcome writeRegisters(ModbusClient& client, const ParsedAddress& pa, const Value& value) {
    const std::string_view t = pa.DataType;
    // Derives the register count from the bytes, so the two cannot disagree: 4 bytes make 2
    // registers, 8 make 4. `bytes` may view a temporary, as with the permute calls below, since it
    // is used only during the call.
    auto multiple = [&](std::span<const std::uint8_t> bytes, std::string_view prefix) {
        return fromClient(
            client.WriteMultipleRegisters(pa.Address, bytes.size() / 2, bytes), prefix);
    };

    if (t == "bit") return writeBit(client, pa, value);
    if (t == "int16" || t == "uint16") {
        auto v = toIntegerBits(value, IntTarget::Narrow);
        if (!v) return refuse("value must be an integer number");
        // The range must be checked before the cast in the next statement, which keeps just the
        // low 16 bits: 65537 would otherwise be written as 1.
        if (Error e = checkIntegerRange(value, 16)) return refuse(e.text());
        ClientResult r = client.WriteSingleRegister(pa.Address, static_cast<std::uint16_t>(*v));
        if (!r.err) return {};
        return WriteOutcome{Error::failure(fmt::format("failed to write single register at {}: {}", pa.Address,
                                                       r.err.text())),
                            r.sent, r.mayHaveActed};
    }
    if (t == "int32" || t == "uint32" || t == "int32-swapped" || t == "uint32-swapped") {
        auto v = toIntegerBits(value, IntTarget::Narrow);
        if (!v) return refuse("value must be an integer number for 32-bit register");
        if (Error e = checkIntegerRange(value, 32)) return refuse(e.text());
        // Built most significant byte first and rearranged only for the swapped types.
        // decodeRegisters uses the same order table, so a change to one side needs the same change
        // to the other.
        std::uint8_t abcd[4];
        putBe32(abcd, static_cast<std::uint32_t>(*v));
        if (t.ends_with("-swapped")) return multiple(permute(abcd, kOrderCDAB), "failed to write 32-bit swapped register");
        return multiple(abcd, "failed to write 32-bit register");
    }
    if (t == "int64" || t == "uint64") {
        // Both widths take -2^63 to 2^64-1, so a number of 2^63 or more is
        // written as its unsigned pattern to an int64 register too.
        auto v = toIntegerBits(value, IntTarget::Unsigned64);
        if (!v) return refuse("value must be an integer number for 64-bit register");
        if (Error e = checkIntegerRange(value, 64)) return refuse(e.text());
        std::uint8_t bytes[8];
        putBe64(bytes, *v);
        return multiple(bytes, "failed to write 64-bit int");
    }

    struct FloatRow {
        std::string_view type;
        const std::array<std::uint8_t, 4>* order;
    };
    // A null order sends the bytes most significant first. These rows mirror the float cases of
    // decodeRegisters.
    static constexpr FloatRow kFloats[] = {
        {"float32", nullptr}, {"float-swapped", &kOrderCDAB}, {"float-badc", &kOrderBADC}, {"float-dcba", &kOrderDCBA}};
    for (const FloatRow& row : kFloats) {
        if (t != row.type) continue;
        double d = 0;
        if (Error e = toFloat64(value, d)) return refuse(e.text());
        // Must precede the cast to float: converting a double beyond float's range is undefined
        // behaviour in C++. A value within range may still lose precision, as 0.1 does.
        if (Error e = checkFloat32Range(d)) return refuse(e.text());
        std::uint8_t abcd[4];
        putBe32(abcd, std::bit_cast<std::uint32_t>(static_cast<float>(d)));
        std::string prefix = fmt::format("failed to write {}", t);
        if (row.order) return multiple(permute(abcd, *row.order), prefix);
        return multiple(abcd, prefix);
    }
    // No range check here, since the double is sent bit for bit without narrowing.
    if (t == "double" || t == "double-swapped") {
        double d = 0;
        if (Error e = toFloat64(value, d)) return refuse(e.text());
        std::uint8_t bytes[8];
        putBe64(bytes, std::bit_cast<std::uint64_t>(d));
        if (t == "double") return multiple(bytes, "failed to write double");
        return multiple(permute(bytes, kOrderWordsReversed), "failed to write double-swapped");
    }
    if (t == "string" || t == "string-swapped") return writeString(client, pa, value, t == "string-swapped");
    if (t == "block" || t == "block-int16") return writeBlock(client, pa, value);
    return refuse(fmt::format("unsupported register write type: {}", t));
}

}  // namespace

WriteOutcome ExecuteWrite(ModbusClient* client, const ParsedAddress& pa, const Value& value) {
    if (client == nullptr) return WriteOutcome{Error::failure("modbus client is not connected"), true, false};
    if (pa.Prefix == "coil") return writeCoils(*client, pa, value);
    if (pa.Prefix == "discrete" || pa.Prefix == "ir")
        return refuse(fmt::format("cannot write to read-only target '{}'", pa.Prefix));
    // Reached by every prefix other than the three tested above; the data type alone then picks
    // the encoding.
    return writeRegisters(*client, pa, value);
}

}  // namespace tarnel::modbus
