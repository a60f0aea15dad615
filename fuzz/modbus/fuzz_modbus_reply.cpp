// The reply side of our Modbus client on arbitrary bytes: the TCP and RTU
// frame readers over a scripted stream, the frame decoders with an
// encode round trip, the PDU checks, and the register decodings of read
// execution. The first byte picks the mode.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocols/modbus/client/pdu.h"
#include "protocols/modbus/client/rtu_frame.h"
#include "protocols/modbus/client/rtu_framing.h"
#include "protocols/modbus/client/tcp_frame.h"
#include "protocols/modbus/client/tcp_framing.h"
#include "protocols/modbus/execute.h"

namespace {

using namespace tarnel;
using namespace tarnel::modbus;

// Hands out the input in chunks; silence once it is used up.
class ScriptedStream final : public transport::Stream {
public:
    // Keeps only a view, so the bytes must outlive the stream.
    ScriptedStream(std::span<const std::uint8_t> bytes, std::size_t chunk) : bytes_(bytes), chunk_(chunk) {}
    Error open(transport::Deadline) override { return {}; }
    Error close() override { return {}; }
    bool isOpen() const override { return true; }
    Error writeAll(std::span<const std::uint8_t>, transport::Deadline) override { return {}; }
    // Each call gives the smallest of the caller's room, the chunk size and what is left. Ten
    // bytes with chunk 4 and enough room arrive as 4, 4 and 2, and the next call times out. This
    // makes the frame readers join frames from partial reads.
    transport::ReadResult readSome(std::span<std::uint8_t> out, transport::Deadline) override {
        if (bytes_.empty()) return {0, transport::ReadEnd::TimedOut, Error::failure("i/o timeout")};
        std::size_t n = std::min({out.size(), chunk_, bytes_.size()});
        std::copy_n(bytes_.begin(), n, out.begin());
        bytes_ = bytes_.subspan(n);
        return {n, transport::ReadEnd::Data, {}};
    }
    void discardInput() override {}

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t chunk_;
};

// Stops at a reply whose function does not fit the request. The byte count in reply.data[0] is
// read only after readReplyData has succeeded, and must then equal the number of bytes handed
// back.
void checkPdu(const Pdu& request, const Pdu& reply) {
    if (checkFunction(request, reply)) return;
    Bytes data;
    if (!readReplyData(reply, data) && data.size() != reply.data[0]) std::abort();
    (void)checkWriteEcho(reply, 1, 2, Echo::Value);
}

void tcpRoundTrip(std::span<const std::uint8_t> adu) {
    // The header must be present before bytes 0, 1 and 6 are read below.
    if (adu.size() < tcpframe::kHeaderSize) return;
    // The transaction id is big-endian: bytes 01 02 give 258. It and the unit come from the frame
    // itself, so decode cannot refuse the frame for a mismatch in either.
    std::uint16_t tid = static_cast<std::uint16_t>(adu[0] << 8 | adu[1]);
    Pdu pdu;
    if (tcpframe::decode(adu, tid, adu[6], pdu)) return;
    std::uint8_t again[tcpframe::kMaxAdu + 64];
    // The 8 covers the seven header bytes and the function code; this check keeps encode within
    // the buffer.
    if (pdu.data.size() + 8 > sizeof again) std::abort();
    std::size_t n = tcpframe::encode(tid, adu[6], pdu, again);
    if (n != adu.size() || !std::equal(adu.begin(), adu.end(), again)) std::abort();
}

void rtuRoundTrip(std::span<const std::uint8_t> adu) {
    // The upper limit matters because the re-encoded frame goes into a buffer of exactly kMaxAdu
    // bytes.
    if (adu.empty() || adu.size() > rtuframe::kMaxAdu) return;
    Pdu pdu;
    if (rtuframe::decode(adu, adu[0], pdu)) return;
    std::uint8_t again[rtuframe::kMaxAdu];
    std::size_t n = rtuframe::encode(adu[0], pdu, again);
    // An accepted frame must come back byte for byte, including its checksum.
    if (n != adu.size() || !std::equal(adu.begin(), adu.end(), again)) std::abort();
}

// A client whose every read returns the fuzz bytes.
class BytesClient final : public ModbusClient {
public:
    explicit BytesClient(Bytes b) : bytes_(std::move(b)) {}
    // Address and quantity are ignored, so the reply can be shorter or longer than what the read
    // asked for.
    ClientResult ReadCoils(std::uint16_t, std::uint16_t) override { return {bytes_, {}, true}; }
    ClientResult ReadDiscreteInputs(std::uint16_t, std::uint16_t) override { return {bytes_, {}, true}; }
    ClientResult ReadHoldingRegisters(std::uint16_t, std::uint16_t) override { return {bytes_, {}, true}; }
    ClientResult ReadInputRegisters(std::uint16_t, std::uint16_t) override { return {bytes_, {}, true}; }
    ClientResult WriteSingleCoil(std::uint16_t, std::uint16_t) override { return {}; }
    ClientResult WriteSingleRegister(std::uint16_t, std::uint16_t) override { return {}; }
    ClientResult WriteMultipleCoils(std::uint16_t, std::size_t, std::span<const std::uint8_t>) override { return {}; }
    ClientResult WriteMultipleRegisters(std::uint16_t, std::size_t, std::span<const std::uint8_t>) override { return {}; }

private:
    Bytes bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Both control bytes must exist; the rest may be empty.
    if (size < 2) return 0;
    std::uint8_t mode = data[0] % 4;
    // Gives 1 to 16, never 0, which would make the stream report data without delivering a byte.
    // For example, 37 gives 1 + 5 = 6.
    std::size_t chunk = 1 + data[1] % 16;
    std::span<const std::uint8_t> rest(data + 2, size - 2);
    // One fixed request, two holding registers from address 0, serves the first three modes.
    Pdu request = readRequest(fc::kReadHoldingRegisters, 0, 2);

    switch (mode) {
        case 0: {  // TCP frame reader; the script's first reply must carry transaction 1, unit 1
            ScriptedStream s(rest, chunk);
            Pdu reply;
            // The reply is checked only when the exchange reports no error.
            if (!tcpExchange(s, 1, 1, std::chrono::milliseconds(1), request, reply)) checkPdu(request, reply);
            // Runs on the raw input whatever the exchange made of it, so frames with other ids or
            // units are covered too.
            tcpRoundTrip(rest);
            break;
        }
        case 1: {  // RTU frame reader for slave 1
            ScriptedStream s(rest, chunk);
            RtuLine line{std::chrono::nanoseconds(0), std::chrono::nanoseconds(0)};
            Pdu reply;
            if (!rtuExchange(s, line, 1, std::chrono::milliseconds(1), request, reply)) checkPdu(request, reply);
            rtuRoundTrip(rest);
            (void)rtuframe::expectedLength(rest);
            break;
        }
        case 2: {  // PDU checks on a bare PDU
            // The first byte becomes the function code, so an empty input has no PDU to build.
            if (rest.empty()) break;
            checkPdu(request, Pdu{rest[0], Bytes(rest.begin() + 1, rest.end())});
            break;
        }
        default: {  // read decodings of every keyword on arbitrary reply data
            if (rest.size() < 2) break;
            auto all = keywords();
            std::string address = std::string(all[rest[0] % all.size()]) + ":0";
            // The high bit decides whether a third address part is added and the low seven bits
            // give its number: 0x83 appends ":3", 0x03 appends nothing.
            if (rest[1] & 0x80) address += ":" + std::to_string(rest[1] & 0x7F);
            ParsedAddress pa;
            // Some combinations of keyword and suffix may not parse; those end here.
            if (ParseAddress(address, pa)) break;
            // With just the two selector bytes present, the client answers with an empty reply.
            BytesClient client(Bytes(rest.begin() + 2, rest.end()));
            (void)ExecuteRead(&client, pa);
            break;
        }
    }
    return 0;
}
