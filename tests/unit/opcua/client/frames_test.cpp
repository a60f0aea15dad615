// Our OPC UA client's pure parts as byte tables: endpoint URLs, the
// connection layer's messages and stream splitting, chunk parsing,
// splitting and assembly, response decoding from hand-made frames, and the
// session steps' choices.
#include <gtest/gtest.h>

#include <set>

#include "bytes.h"
#include "protocols/opcua/client/chunks.h"
#include "protocols/opcua/client/messages.h"
#include "protocols/opcua/client/session_steps.h"
#include "protocols/opcua/client/texts.h"
#include "protocols/opcua/client/uatcp.h"
#include "protocols/opcua/client/url.h"
#include "testkit/server_frames.h"
#include "testkit/server_messages.h"

namespace tarnel::opcua {
namespace {

using testing::ascii;
using testing::cat;
using testing::hex;
using Bytes = std::vector<std::uint8_t>;

// ---- endpoint URLs

struct UrlCase {
    const char* url;
    const char* scheme;
    const char* host;
    // 4840 where the URL names no port.
    std::uint16_t port;
    const char* path;
    // Host and port for the socket layer, with the brackets put back around an IPv6 host.
    const char* tcp;
};

TEST(OpcUaUrl, Splits) {
    const UrlCase cases[] = {
        {"opc.tcp://plc.local:4841/UA/Server", "opc.tcp", "plc.local", 4841, "/UA/Server", "plc.local:4841"},
        {"opc.tcp://10.0.0.5", "opc.tcp", "10.0.0.5", 4840, "", "10.0.0.5:4840"},
        {"OPC.TCP://Host:1/", "opc.tcp", "Host", 1, "/", "Host:1"},
        {"opc.tcp://[::1]:4850/x", "opc.tcp", "::1", 4850, "/x", "[::1]:4850"},
        {"opc.tcp://[fe80::1%25eth0]", "opc.tcp", "fe80::1%eth0", 4840, "", "[fe80::1%eth0]:4840"},
        {"http://127.0.0.1:4840", "http", "127.0.0.1", 4840, "", "127.0.0.1:4840"},
    };
    for (const auto& c : cases) {
        EndpointUrl u;
        // An Error converts to true when something failed, so ASSERT_FALSE means success, here and
        // in the tests below.
        ASSERT_FALSE(parseEndpointUrl(c.url, u)) << c.url;
        // The URL is kept exactly as given, capitals included; only the split-out parts are
        // normalised.
        EXPECT_EQ(u.text, c.url);
        EXPECT_EQ(u.scheme, c.scheme) << c.url;
        EXPECT_EQ(u.host, c.host) << c.url;
        EXPECT_EQ(u.port, c.port) << c.url;
        EXPECT_EQ(u.path, c.path) << c.url;
        EXPECT_EQ(u.tcpAddress(), c.tcp) << c.url;
    }
}

// Compares whole messages, so a change of wording fails here. Port 65536 is one above the largest
// valid port. An IPv6 address without brackets counts as a missing host: in "::1:4840" nothing
// stands before the first colon.
TEST(OpcUaUrl, RefusesMalformed) {
    const std::pair<const char*, const char*> cases[] = {
        {"localhost:4840", "opcua: malformed endpoint URL \"localhost:4840\": missing \"://\" after the scheme"},
        {"://host", "opcua: malformed endpoint URL \"://host\": missing scheme"},
        {"1pc://host", "opcua: malformed endpoint URL \"1pc://host\": invalid scheme"},
        {"opc.tcp://", "opcua: malformed endpoint URL \"opc.tcp://\": missing host"},
        {"opc.tcp://:4840", "opcua: malformed endpoint URL \"opc.tcp://:4840\": missing host"},
        {"opc.tcp://host:", "opcua: malformed endpoint URL \"opc.tcp://host:\": empty port"},
        {"opc.tcp://host:0", "opcua: malformed endpoint URL \"opc.tcp://host:0\": port 0 out of range"},
        {"opc.tcp://host:65536", "opcua: malformed endpoint URL \"opc.tcp://host:65536\": port 65536 out of range"},
        {"opc.tcp://host:48a0", "opcua: malformed endpoint URL \"opc.tcp://host:48a0\": invalid port \"48a0\""},
        {"opc.tcp://[::1", "opcua: malformed endpoint URL \"opc.tcp://[::1\": missing ']' after the IPv6 host"},
        {"opc.tcp://[::1]x", "opcua: malformed endpoint URL \"opc.tcp://[::1]x\": unexpected text after the IPv6 host"},
        {"opc.tcp://::1:4840", "opcua: malformed endpoint URL \"opc.tcp://::1:4840\": missing host"},
        {"opc.tcp://h st", "opcua: malformed endpoint URL \"opc.tcp://h st\": blank or control character"},
        {"opc.tcp://user@host", "opcua: malformed endpoint URL \"opc.tcp://user@host\": user information is not supported"},
    };
    for (const auto& [url, text] : cases) {
        EndpointUrl u;
        Error err = parseEndpointUrl(url, u);
        EXPECT_EQ(err.text(), text) << url;
    }
}

// ---- the connection layer

TEST(OpcUaTcp, HelloBytes) {
    // 45 bytes, hence 2D in the size field: 8 of header, five 4-byte numbers, a 4-byte length and
    // 13 of URL. Numbers are little-endian, so 8192 (0x2000) is written 00 20 00 00.
    uatcp::Hello h{0, 65536, 8192, 16777216, 4096, "opc.tcp://h:1"};
    Bytes expected = cat(hex("48 45 4C 46  2D 00 00 00"
                             "00 00 00 00  00 00 01 00  00 20 00 00  00 00 00 01  00 10 00 00"
                             "0D 00 00 00"),
                         ascii("opc.tcp://h:1"));
    EXPECT_EQ(uatcp::encode(h), expected);
    uatcp::Hello back;
    // decode() takes the body only, so the 8-byte header is skipped. Decoding the expected bytes,
    // not the encoder's output, keeps the two directions independent.
    ASSERT_FALSE(uatcp::decode(std::span<const std::uint8_t>(expected).subspan(8), back));
    EXPECT_EQ(back, h);
}

TEST(OpcUaTcp, AcknowledgeAndErrorFromBytes) {
    // Five 4-byte numbers without the header: version 0, buffers of 65536 and 32768 bytes, a
    // message limit of 33554432, and 0 for the chunk count.
    Bytes ack = hex("00 00 00 00  00 00 01 00  00 80 00 00  00 00 00 02  00 00 00 00");
    uatcp::Acknowledge a;
    ASSERT_FALSE(uatcp::decode(ack, a));
    EXPECT_EQ(a, (uatcp::Acknowledge{0, 65536, 32768, 33554432, 0}));

    // The body must fit exactly: one byte more than 20 is refused, and so is one byte less.
    Bytes longer = cat(ack, hex("00"));
    EXPECT_EQ(uatcp::decode(longer, a).text(), "opcua: ACK message has 1 bytes left over");
    EXPECT_TRUE(uatcp::decode(std::span<const std::uint8_t>(ack).first(19), a));

    // The code is little-endian, 00 00 82 80 for 0x80820000, followed by a string with its length
    // in front.
    Bytes err = cat(hex("00 00 82 80  04 00 00 00"), ascii("busy"));
    uatcp::ErrorMessage e;
    ASSERT_FALSE(uatcp::decode(err, e));
    EXPECT_EQ(e.error, 0x80820000u);
    EXPECT_EQ(e.reason, "busy");
    EXPECT_EQ(text::serverError(e.error, e.reason).text(),
              "opcua: the server ended the connection: An internal error occurred. StatusBadTcpInternalError "
              "(0x80820000) (busy)");
    // Length FF FF FF FF is -1, a null string. The reason is then unset, and the text leaves out
    // the closing parentheses instead of showing an empty pair.
    Bytes nullReason = hex("00 00 80 80  FF FF FF FF");
    ASSERT_FALSE(uatcp::decode(nullReason, e));
    EXPECT_FALSE(e.reason);
    EXPECT_EQ(text::serverError(e.error, e.reason).text(),
              "opcua: the server ended the connection: The size of the message chunk specified in the header is too "
              "large. StatusBadTcpMessageTooLarge (0x80800000)");
}

TEST(OpcUaTcp, HeaderChecks) {
    // One case for each check on the 8 header bytes: the type letters, the chunk letter allowed
    // for that type, and the size at both ends. An ACK cannot be split, so 'C' is wrong there.
    // Size 7 is below the header itself, and 01 20 00 00 is 8193, one byte over the buffer.
    const std::pair<Bytes, const char*> cases[] = {
        {hex("58 59 5A 46 08 00 00 00"), "opcua: unknown message type \"XYZ\""},
        {hex("41 43 4B 43 08 00 00 00"), "opcua: ACK message with chunk type \"C\""},
        {hex("4D 53 47 58 08 00 00 00"), "opcua: MSG message with chunk type \"X\""},
        {hex("4D 53 47 46 07 00 00 00"), "opcua: MSG message size 7 is smaller than its header"},
        {hex("4D 53 47 46 01 20 00 00"), "opcua: MSG message of 8193 bytes exceeds the receive buffer of 8192 bytes"},
    };
    for (const auto& [bytes, text] : cases) {
        uatcp::Header h;
        EXPECT_EQ(uatcp::parseHeader(bytes, 8192, h).text(), text);
    }
    uatcp::Header h;
    // A size equal to the receive buffer still passes, and 'A' is a valid letter for MSG.
    ASSERT_FALSE(uatcp::parseHeader(hex("4D 53 47 41 00 20 00 00"), 8192, h));
    EXPECT_EQ(h.type, uatcp::MessageType::Message);
    EXPECT_EQ(h.chunk, 'A');
    EXPECT_EQ(h.size, 8192u);
}

// Feeds 28 bytes of ACK and 17 of ERR one at a time, the worst way a socket can deliver them.
// `ready` tells "no whole message yet" apart from an error, so next() may be called after each
// feed.
TEST(OpcUaTcp, FrameReaderSplitsAStreamFedByteByByte) {
    Bytes one = uatcp::encode(uatcp::Acknowledge{0, 8192, 8192, 0, 0});
    Bytes two = uatcp::encode(uatcp::ErrorMessage{0x80820000, "x"});
    Bytes stream = cat(one, two);
    uatcp::FrameReader reader(8192);
    std::vector<Bytes> got;
    for (std::uint8_t b : stream) {
        reader.feed(std::span<const std::uint8_t>(&b, 1));
        Bytes frame;
        bool ready = false;
        ASSERT_FALSE(reader.next(frame, ready));
        if (ready) got.push_back(frame);
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], one);
    EXPECT_EQ(got[1], two);
    // Nothing was left behind: the next message comes out whole and alone.
    reader.feed(one);
    Bytes again;
    bool whole = false;
    ASSERT_FALSE(reader.next(again, whole));
    ASSERT_TRUE(whole);
    EXPECT_EQ(again, one);
    // `whole` is still true from the call before, so next() has to set it back to false when
    // nothing is left.
    ASSERT_FALSE(reader.next(again, whole));
    EXPECT_FALSE(whole);

    // Only the header has been fed, yet the message is refused. The size is checked before the
    // body arrives, so an oversized message need not be buffered first.
    uatcp::FrameReader small(8192);
    small.feed(hex("4D 53 47 46 00 00 01 00"));
    Bytes frame;
    bool ready = false;
    EXPECT_EQ(small.next(frame, ready).text(),
              "opcua: MSG message of 65536 bytes exceeds the receive buffer of 8192 bytes");
    EXPECT_FALSE(ready);
}

// ---- chunks

// "http://opcfoundation.org/UA/SecurityPolicy#None" with its length.
Bytes policyNone() { return cat(hex("2F 00 00 00"), ascii(kSecurityPolicyNone)); }

TEST(OpcUaChunks, OpenSecureChannelResponseFromBytes) {
    // Size 0x87 is 135: 12 up to the channel id, 51 for the policy with its length, 8 for the two
    // null fields, 8 for the sequence header and 56 of body. The size has to match, because
    // parseChunk() compares it with the bytes received.
    Bytes frame = cat(hex("4F 50 4E 46  87 00 00 00  07 00 00 00"), policyNone(),
                      hex("FF FF FF FF  FF FF FF FF"      // no certificate, no thumbprint
                          "01 00 00 00  01 00 00 00"      // sequence 1, request 1
                          "01 00 C1 01"                   // OpenSecureChannelResponse
                          "00 00 00 00 00 00 00 00  01 00 00 00  00 00 00 00  00  FF FF FF FF  00 00 00"
                          "00 00 00 00"                   // server protocol version
                          "07 00 00 00  02 00 00 00  00 00 00 00 00 00 00 00  60 EA 00 00"
                          "00 00 00 00"));                // empty server nonce
    Chunk c;
    ASSERT_FALSE(parseChunk(frame, c));
    EXPECT_EQ(c.type, uatcp::MessageType::Open);
    EXPECT_EQ(c.chunk, 'F');
    EXPECT_EQ(c.channelId, 7u);
    EXPECT_EQ(c.asymmetric.policyUri, kSecurityPolicyNone);
    // Length FF FF FF FF means null, which must come out as unset and not as an empty string.
    EXPECT_FALSE(c.asymmetric.senderCertificate);
    EXPECT_FALSE(c.asymmetric.receiverThumbprint);
    EXPECT_EQ(c.sequenceNumber, 1u);
    EXPECT_EQ(c.requestId, 1u);
    msg::Answer<msg::OpenSecureChannelResponse> a;
    ASSERT_FALSE(msg::decodeAnswer(c.body, a));
    ASSERT_FALSE(a.fault);
    EXPECT_EQ(a.response.header.requestHandle, 1u);
    // 60 EA 00 00 is 60000, the lifetime in milliseconds. The creation time is eight zero bytes
    // and decodes to the default.
    EXPECT_EQ(a.response.securityToken, (msg::ChannelSecurityToken{7, 2, {}, 60000}));
    // Length 0 gives a value that is present but empty, unlike the null certificate above.
    EXPECT_EQ(a.response.serverNonce.value, std::string());
}

// A MSG chunk on channel 7, token 1, sequence 0x33, request 5.
Bytes msgChunk(const Bytes& body) {
    Bytes head = hex("4D 53 47 46  00 00 00 00  07 00 00 00  01 00 00 00  33 00 00 00  05 00 00 00");
    Bytes out = cat(head, body);
    // Only the low size byte is patched, so the whole chunk must stay below 256 bytes. The Read
    // response below comes to 66, or 0x42.
    out[4] = static_cast<std::uint8_t>(out.size());
    return out;
}

// Goes through both steps a response takes: parseChunk() strips the transport headers, then
// decodeAnswer() reads the type id and tells a fault from the expected response.
TEST(OpcUaChunks, ReadResponseAndServiceFaultFromBytes) {
    Bytes read = msgChunk(hex("01 00 7A 02"  // ReadResponse
                              "00 00 00 00 00 00 00 00  04 00 00 00  00 00 00 00  00  FF FF FF FF  00 00 00"
                              "01 00 00 00  01  06 FB FF FF FF"  // one DataValue: Int32 -5
                              "FF FF FF FF"));
    // 24 bytes of chunk headers, 4 of type id, 24 of response header, 4 of array length, 6 of data
    // value and 4 of null diagnostics. This guards the hand-made bytes before they are decoded.
    ASSERT_EQ(read.size(), 66u);
    Chunk c;
    ASSERT_FALSE(parseChunk(read, c));
    EXPECT_EQ(c.tokenId, 1u);
    EXPECT_EQ(c.sequenceNumber, 0x33u);
    EXPECT_EQ(c.requestId, 5u);
    msg::Answer<msg::ReadResponse> a;
    ASSERT_FALSE(msg::decodeAnswer(c.body, a));
    ASSERT_FALSE(a.fault);
    EXPECT_EQ(a.response.header.requestHandle, 4u);
    ASSERT_EQ(a.response.results.size(), 1u);
    ASSERT_TRUE(a.response.results[0].value);
    EXPECT_EQ(a.response.results[0].value->type, BuiltinType::Int32);
    // FB FF FF FF is 0xFFFFFFFB, which is -5 as a signed 32-bit number.
    EXPECT_EQ(std::get<std::int32_t>(a.response.results[0].value->values.at(0)), -5);
    // The mask byte 01 announces a value and nothing else, so the status stays unset instead of
    // becoming 0.
    EXPECT_FALSE(a.response.results[0].status);

    Bytes fault = msgChunk(hex("01 00 8D 01"  // ServiceFault
                               "00 00 00 00 00 00 00 00  04 00 00 00  00 00 25 80  00  00 00 00 00  00 00 00"));
    ASSERT_FALSE(parseChunk(fault, c));
    // `a` still comes from the Read response above, so this also shows that an answer object can
    // be reused and then reports the fault.
    ASSERT_FALSE(msg::decodeAnswer(c.body, a));
    ASSERT_TRUE(a.fault);
    EXPECT_EQ(a.fault->header.serviceResult, 0x80250000u);
    EXPECT_EQ(text::serviceFailed("Read", a.fault->header.serviceResult).text(),
              "opcua: Read request failed: The session id is not valid. StatusBadSessionIdInvalid (0x80250000)");

    // Another response type where a Read response belongs, and a cut one.
    Bytes write = hex("01 00 A4 02  00 00 00 00 00 00 00 00  04 00 00 00  00 00 00 00  00  FF FF FF FF  00 00 00"
                      "00 00 00 00  FF FF FF FF");
    // A4 02 is 0x02A4, or 676. A body of the wrong type is refused by its type id, even though it
    // is well formed.
    EXPECT_EQ(msg::decodeAnswer(write, a).text(), "opcua: expected a Read response, got a message of type i=676");
    // `c` still holds the fault, so the 28-byte body loses its last three bytes. The message names
    // ServiceFault and not Read, because the type id is read before the fields.
    Bytes cut(c.body.begin(), c.body.end() - 3);
    EXPECT_EQ(msg::decodeAnswer(cut, a).text(), "opcua: malformed ServiceFault: decoding: unexpected end of data");
}

// The message names the part that failed. The second case has channel and token id but ends before
// the sequence header; the third has a single byte of channel id. In the last, the policy claims 5
// bytes while 2 are left, so a length is checked against what remains before it is used.
TEST(OpcUaChunks, ParseRefusesBrokenChunks) {
    const std::pair<Bytes, const char*> cases[] = {
        {hex("48 45 4C 46 08 00 00 00"), "opcua: HEL message where a secure channel message belongs"},
        {hex("4D 53 47 46 10 00 00 00  07 00 00 00  01 00 00 00"),
         "opcua: sequence header: opcua: decoding: unexpected end of data"},
        {hex("4D 53 47 46 09 00 00 00  07"), "opcua: secure channel header: opcua: decoding: unexpected end of data"},
        {hex("4D 53 47 46 20 00 00 00  07 00 00 00"), "opcua: MSG message size 32 does not match the 12 bytes received"},
        {hex("4F 50 4E 46 12 00 00 00  07 00 00 00  05 00 00 00 41 42"),
         "opcua: security header: opcua: decoding: length 5 exceeds the 2 bytes left"},
    };
    for (const auto& [bytes, text] : cases) {
        Chunk c;
        EXPECT_EQ(parseChunk(bytes, c).text(), text);
    }
}

TEST(OpcUaChunks, SplitsIntoChunksWithinTheSendBuffer) {
    Bytes body(20000);
    // The pattern repeats after 256 bytes. A full chunk carries 8168, which is not a multiple of
    // 256, so chunks joined in the wrong order would not compare equal.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7);
    // In order: type, channel 9, token 3, request 44 and the body.
    OutgoingMessage m{uatcp::MessageType::Message, 9, 3, 44, body};
    std::uint32_t sequence = 100;
    Bytes out;
    ASSERT_FALSE(buildChunks(m, SendLimits{8192, 0, 0}, sequence, out));
    // The counter is passed by reference and ends on the next unused number: three chunks took
    // 100, 101 and 102.
    EXPECT_EQ(sequence, 103u);

    std::vector<Chunk> chunks;
    Bytes joined;
    for (std::size_t at = 0; at < out.size();) {
        // The chunks lie back to back in one buffer, so the walk uses each chunk's own size field
        // to find the next.
        std::uint32_t size = out[at + 4] | out[at + 5] << 8 | out[at + 6] << 16 | out[at + 7] << 24;
        ASSERT_LE(size, 8192u);
        Chunk c;
        ASSERT_FALSE(parseChunk(std::span<const std::uint8_t>(out).subspan(at, size), c));
        chunks.push_back(c);
        joined.insert(joined.end(), c.body.begin(), c.body.end());
        at += size;
    }
    ASSERT_EQ(chunks.size(), 3u);
    // Just the last chunk is marked final.
    EXPECT_EQ(std::string({chunks[0].chunk, chunks[1].chunk, chunks[2].chunk}), "CCF");
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].sequenceNumber, 100 + i);
        EXPECT_EQ(chunks[i].requestId, 44u);
        EXPECT_EQ(chunks[i].channelId, 9u);
        EXPECT_EQ(chunks[i].tokenId, 3u);
    }
    // Each chunk spends 24 bytes on headers: 8 for the message, 4 each for channel and token, 8
    // for sequence and request. That leaves 8168, so 20000 bytes split into 8168, 8168 and 3664.
    EXPECT_EQ(chunks[0].body.size(), 8192u - 24);
    EXPECT_EQ(joined, body);
}

TEST(OpcUaChunks, RequestsOverTheServersLimitsAreNotSent) {
    Bytes body(20000, 1);
    OutgoingMessage m{uatcp::MessageType::Message, 9, 3, 44, body};
    struct Case {
        // In order: send buffer, largest message, most chunks, with 0 for no limit in the last
        // two. The message limit is held against the 20000 bytes of body, not the chunk headers. A
        // 24-byte buffer would be filled by the headers and leave no room for data.
        SendLimits limits;
        const char* text;
    } cases[] = {
        {{8192, 16384, 0}, "opcua: request of 20000 bytes exceeds the server's limit of 16384 bytes"},
        {{8192, 0, 2}, "opcua: request needs 3 chunks, the server accepts 2"},
        {{24, 0, 0}, "opcua: send buffer of 24 bytes is too small"},
    };
    for (const auto& c : cases) {
        std::uint32_t sequence = 100;
        Bytes out;
        EXPECT_EQ(buildChunks(m, c.limits, sequence, out).text(), c.text);
        // A refused request must not use up sequence numbers; the server would see a gap at the
        // next one that is sent. Nothing may be left in the output either.
        EXPECT_EQ(sequence, 100u);
        EXPECT_TRUE(out.empty());
    }
    std::uint32_t sequence = 100;
    Bytes out;
    // Limits that are met exactly are allowed: 20000 bytes in 3 chunks.
    EXPECT_FALSE(buildChunks(m, SendLimits{8192, 20000, 3}, sequence, out));
}

// The sender restarts at 1 after 4294966272, which is 1024 below 2 to the power of 32. The
// receiver is more lenient: once the last number is in that top range, it accepts a restart at 0
// to 1023. From 4294966000, which is not yet there, a restart at 1 is refused. Outside the wrap
// the next number must be exactly one higher, so repeats and gaps both fail.
TEST(OpcUaChunks, SequenceNumbersWrapBelow1024) {
    EXPECT_EQ(nextSequence(1), 2u);
    EXPECT_EQ(nextSequence(4294966271u), 4294966272u);
    EXPECT_EQ(nextSequence(4294966272u), 1u);
    EXPECT_EQ(nextSequence(4294967295u), 1u);
    EXPECT_TRUE(sequenceFollows(7, 8));
    EXPECT_FALSE(sequenceFollows(7, 9));
    EXPECT_FALSE(sequenceFollows(7, 7));
    EXPECT_TRUE(sequenceFollows(4294966280u, 0));
    EXPECT_TRUE(sequenceFollows(4294966280u, 1023));
    EXPECT_FALSE(sequenceFollows(4294966280u, 1024));
    EXPECT_FALSE(sequenceFollows(4294966000u, 1));
}

// One chunk of request `id` with a body of `n` bytes of `fill`.
struct ChunkStep {
    std::uint32_t id;
    char chunk;
    std::size_t n;
    // What add() must report for this chunk.
    Assembler::Outcome outcome;
    std::size_t bodySize = 0;  // of a complete message
};

// Channel, token and sequence number stay at their defaults; these tests vary only the request id,
// the letter and the body.
Chunk chunkOf(std::uint32_t id, char letter, const Bytes& body) {
    Chunk c;
    c.chunk = letter;
    c.requestId = id;
    c.body = body;
    return c;
}

TEST(OpcUaChunks, AssemblyTable) {
    using O = Assembler::Outcome;
    // Limits are bytes, then chunks, and 0 turns a limit off. A message is refused at the chunk
    // that breaks a limit: 60 + 41 is 101, one over 100. Later chunks of that message are dropped
    // up to its 'F' or 'A', so one message gives one error. After that the same request id starts
    // afresh.
    struct Case {
        const char* name;
        Assembler::Limits limits;
        std::vector<ChunkStep> steps;
    } cases[] = {
        {"one final chunk", {100, 4}, {{1, 'F', 100, O::Complete, 100}}},
        {"C+C+F", {100, 4}, {{1, 'C', 40, O::Partial}, {1, 'C', 40, O::Partial}, {1, 'F', 20, O::Complete, 100}}},
        {"two requests interleaved",
         {100, 4},
         {{1, 'C', 10, O::Partial}, {2, 'C', 20, O::Partial}, {2, 'F', 5, O::Complete, 25}, {1, 'F', 1, O::Complete, 11}}},
        {"one byte over", {100, 4}, {{1, 'C', 60, O::Partial}, {1, 'F', 41, O::TooLarge}}},
        {"one final chunk over", {100, 4}, {{1, 'F', 101, O::TooLarge}}},
        {"too many chunks, the rest dropped, then a new message",
         {1000, 2},
         {{1, 'C', 1, O::Partial},
          {1, 'C', 1, O::Partial},
          {1, 'C', 1, O::TooLarge},
          {1, 'C', 1, O::Dropped},
          {1, 'F', 1, O::Dropped},
          {1, 'F', 3, O::Complete, 3}}},
        {"no limits", {0, 0}, {{1, 'C', 5000, O::Partial}, {1, 'C', 5000, O::Partial}, {1, 'F', 1, O::Complete, 10001}}},
        {"abort after a refusal is dropped", {10, 0}, {{1, 'C', 11, O::TooLarge}, {1, 'A', 0, O::Dropped}}},
    };
    for (const auto& c : cases) {
        // A new Assembler per case, so that leftovers from one cannot hide a failure in the next.
        Assembler a(c.limits);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& s = c.steps[i];
            // Filled with the request id, so bytes that strayed between interleaved requests would
            // show in the comparison below.
            Bytes body(s.n, static_cast<std::uint8_t>(s.id));
            Assembler::Result r = a.add(chunkOf(s.id, s.chunk, body));
            EXPECT_EQ(r.outcome, s.outcome) << c.name << " step " << i;
            EXPECT_EQ(r.requestId, s.id);
            if (s.outcome == O::Complete) {
                EXPECT_EQ(r.body, Bytes(s.bodySize, static_cast<std::uint8_t>(s.id))) << c.name;
            }
            if (s.outcome == O::TooLarge) {
                EXPECT_TRUE(r.error) << c.name;
            }
        }
        // Nothing was kept: a one-chunk message of each request id comes
        // out alone.
        std::set<std::uint32_t> ids;
        // A set, so that each request id is probed once however many steps used it.
        for (const auto& s : c.steps) ids.insert(s.id);
        for (std::uint32_t id : ids) {
            // If a part were left over, the body would be longer than one byte; if the id were
            // still being refused, the outcome would be Dropped.
            Assembler::Result r = a.add(chunkOf(id, 'F', Bytes{9}));
            EXPECT_EQ(r.outcome, O::Complete) << c.name << " request " << id;
            EXPECT_EQ(r.body, Bytes{9}) << c.name << " request " << id;
        }
    }
}

// A final chunk gives the exact size, 101. When a 'C' chunk goes over the limit more may follow,
// so the text says "at least": 60 + 60 is 120. Each message uses its own request id to start
// without earlier parts.
TEST(OpcUaChunks, AssemblyTexts) {
    Assembler a({100, 2});
    Bytes ten(10, 0);
    EXPECT_EQ(a.add(chunkOf(1, 'F', Bytes(101, 0))).error.text(),
              "opcua: response of 101 bytes exceeds our limit of 100 bytes");
    a.add(chunkOf(2, 'C', Bytes(60, 0)));
    EXPECT_EQ(a.add(chunkOf(2, 'C', Bytes(60, 0))).error.text(),
              "opcua: response of at least 120 bytes exceeds our limit of 100 bytes");
    a.add(chunkOf(3, 'C', ten));
    a.add(chunkOf(3, 'C', ten));
    // The two chunks before this one are within the limit; the third is refused for its count, as
    // 30 bytes are well below 100.
    EXPECT_EQ(a.add(chunkOf(3, 'C', ten)).error.text(), "opcua: response has more than 2 chunks, our limit");
}

TEST(OpcUaChunks, AbortEndsOnlyItsRequest) {
    // No limits, so an abort is the only thing that can cut a message short here.
    Assembler a({0, 0});
    Bytes part(30, 1);
    EXPECT_EQ(a.add(chunkOf(1, 'C', part)).outcome, Assembler::Outcome::Partial);
    EXPECT_EQ(a.add(chunkOf(2, 'C', part)).outcome, Assembler::Outcome::Partial);
    // An abort body is a status code and a reason, in the same layout as an Error message: 4 bytes
    // of code, length 8, then the text.
    Bytes abort = cat(hex("00 00 B9 80  08 00 00 00"), ascii("too big!"));
    Assembler::Result r = a.add(chunkOf(1, 'A', abort));
    EXPECT_EQ(r.outcome, Assembler::Outcome::Aborted);
    EXPECT_EQ(r.abort.error, 0x80B90000u);
    EXPECT_EQ(r.abort.reason, "too big!");
    EXPECT_EQ(text::aborted("Read", r.abort.error, r.abort.reason).text(),
              "opcua: the server aborted the Read response: The response message size exceeds limits set by the "
              "client or server. StatusBadResponseTooLarge (0x80B90000) (too big!)");
    // Request 1's part went with the abort; request 2's is kept.
    r = a.add(chunkOf(1, 'F', Bytes{9}));
    EXPECT_EQ(r.outcome, Assembler::Outcome::Complete);
    EXPECT_EQ(r.body, Bytes{9});
    r = a.add(chunkOf(2, 'F', part));
    EXPECT_EQ(r.outcome, Assembler::Outcome::Complete);
    // The 30 bytes kept from before the abort and the 30 added now.
    EXPECT_EQ(r.body.size(), 60u);

    // An abort without a partial message, and one whose body is cut short.
    r = a.add(chunkOf(3, 'A', hex("00 00 0A 80  FF FF FF FF")));
    EXPECT_EQ(r.outcome, Assembler::Outcome::Aborted);
    EXPECT_EQ(r.abort.error, 0x800A0000u);
    EXPECT_FALSE(r.abort.reason);
    // Two bytes cannot hold a status code. The request is still reported as aborted, with
    // 0x80020000 standing in for the code that could not be read.
    r = a.add(chunkOf(4, 'A', hex("00 00")));
    EXPECT_EQ(r.outcome, Assembler::Outcome::Aborted);
    EXPECT_EQ(r.abort.error, 0x80020000u);
}

// ---- session steps

TEST(OpcUaSteps, AnonymousPolicyFromTheEndpointList) {
    using testing::hex;
    // Shorthand for the tables below; fields not set here keep their defaults.
    auto token = [](const char* id, std::uint32_t type) {
        msg::UserTokenPolicy p;
        p.policyId = UaString{id};
        p.tokenType = type;
        return p;
    };
    auto ep = [](std::uint32_t mode, const char* policy, std::vector<msg::UserTokenPolicy> tokens) {
        msg::EndpointDescription e;
        e.securityMode = mode;
        e.securityPolicyUri = UaString{policy};
        e.userIdentityTokens = std::move(tokens);
        return e;
    };
    const char* basic = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
    // An endpoint counts only when its mode is None (1) and its policy is the None policy; either
    // alone is not enough. The first anonymous token of such an endpoint gives the policy id, and
    // an endpoint without one is skipped. When none fits, the answer is the fixed text
    // "Anonymous". The token with type 0 shows that 0 is the anonymous type.
    struct Case {
        const char* name;
        std::vector<msg::EndpointDescription> endpoints;
        const char* policy;
    } cases[] = {
        {"none offered", {}, "Anonymous"},
        {"the None endpoint's anonymous token",
         {ep(1, kSecurityPolicyNone, {token("user", msg::kTokenUserName), token("anon-0", msg::kTokenAnonymous)})},
         "anon-0"},
        {"signed endpoints are passed over",
         {ep(2, basic, {token("anon-signed", msg::kTokenAnonymous)}),
          ep(3, basic, {token("anon-encrypted", msg::kTokenAnonymous)}),
          ep(1, kSecurityPolicyNone, {token("anon-none", msg::kTokenAnonymous)})},
         "anon-none"},
        {"mode None with another policy is passed over",
         {ep(1, basic, {token("odd", msg::kTokenAnonymous)}), ep(1, kSecurityPolicyNone, {token("2", 0)})},
         "2"},
        {"a None endpoint without anonymous users, then one with",
         {ep(1, kSecurityPolicyNone, {token("user", msg::kTokenUserName)}),
          ep(1, kSecurityPolicyNone, {token("second", msg::kTokenAnonymous)})},
         "second"},
        {"no None endpoint offers anonymous users",
         {ep(1, kSecurityPolicyNone, {token("user", msg::kTokenUserName), token("cert", msg::kTokenCertificate)}),
          ep(2, basic, {token("anon-signed", msg::kTokenAnonymous)})},
         "Anonymous"},
    };
    for (const auto& c : cases) EXPECT_EQ(steps::anonymousPolicyId(c.endpoints), c.policy) << c.name;
}

TEST(OpcUaSteps, ActivateSessionCarriesTheAnonymousToken) {
    msg::ActivateSessionRequest req = steps::activateSession("anon-0");
    ASSERT_EQ(req.localeIds.size(), 1u);
    EXPECT_EQ(req.localeIds[0].value, "en-us");
    // The type id says how to read the body: 321 names the binary form of the anonymous token.
    EXPECT_EQ(req.userIdentityToken.typeId, NodeId::numericId(321));
    // 1 marks a body held as a byte string.
    EXPECT_EQ(req.userIdentityToken.encoding, 1);
    std::string body = req.userIdentityToken.body;
    // The body holds one field, the policy id, as a 4-byte length and the text, 10 bytes together.
    EXPECT_EQ(Bytes(body.begin(), body.end()), cat(hex("06 00 00 00"), ascii("anon-0")));
    // The whole token field: type id, binary body, length, policy id.
    Bytes field;
    Writer w(field);
    msg::encode(w, req);
    // 01 00 41 01 is the short form of a numeric node id: form 1, namespace 0, number 0x0141,
    // which is 321. Then come encoding 1, the body length 10 (0A) and the body checked above.
    Bytes token = cat(hex("01 00 41 01  01  0A 00 00 00  06 00 00 00"), ascii("anon-0"));
    // Searched for and not compared at a fixed offset, because the fields before the token may
    // change in length without making it wrong.
    EXPECT_NE(std::search(field.begin(), field.end(), token.begin(), token.end()), field.end());
}

TEST(OpcUaSteps, CreateSessionDescribesUs) {
    msg::CreateSessionRequest req = steps::createSession("opc.tcp://h:1/x", 1'200'000, std::string(32, 'q'));
    EXPECT_EQ(req.clientDescription.applicationUri.value, "urn:tarnel:gateway");
    EXPECT_EQ(req.clientDescription.applicationName.text, "tarnel gateway");
    EXPECT_EQ(req.clientDescription.applicationType, msg::kApplicationClient);
    EXPECT_EQ(req.endpointUrl.value, "opc.tcp://h:1/x");
    EXPECT_EQ(req.clientNonce.value, std::string(32, 'q'));
    // Null, as a client without security has no certificate to show.
    EXPECT_FALSE(req.clientCertificate.value);
    EXPECT_EQ(req.requestedSessionTimeout, 1'200'000);
    // 0 asks for no limit on the size of responses.
    EXPECT_EQ(req.maxResponseMessageSize, 0u);
    msg::CreateSessionRequest back;
    ASSERT_FALSE(msg::decodeBody(msg::encodeBody(req), back));
    // The checks above look at the fields one by one; comparing the decoded copy also covers those
    // not named here.
    EXPECT_EQ(back, req);
}

TEST(OpcUaSteps, NamespaceArrayFromTheReadAnswer) {
    // Builds an answer with one result. Value and status are set independently, so a result can
    // have one without the other.
    auto answer = [](std::optional<Variant> v, std::optional<StatusCode> status) {
        msg::ReadResponse r;
        DataValue d;
        d.value = std::move(v);
        d.status = status;
        r.results.push_back(d);
        return r;
    };
    Variant list;
    list.type = BuiltinType::String;
    list.isArray = true;
    // The last entry is a null string. It must come out as an empty text and not be left out,
    // since a namespace's position is its index.
    list.values = {UaString{"http://opcfoundation.org/UA/"}, UaString{"urn:x"}, UaString{}};
    std::vector<std::string> out;
    ASSERT_FALSE(steps::namespacesFrom(answer(list, std::nullopt), out));
    EXPECT_EQ(out, (std::vector<std::string>{"http://opcfoundation.org/UA/", "urn:x", ""}));

    // Differs from the list above in that isArray is not set. A lone string is refused even though
    // its type is right.
    Variant one;
    one.type = BuiltinType::String;
    one.values = {UaString{"x"}};
    EXPECT_EQ(steps::namespacesFrom(answer(one, std::nullopt), out).text(),
              "opcua: the server's namespace array is not a list of strings");
    // With no value present the status is reported, not the complaint about the wrong shape.
    EXPECT_EQ(steps::namespacesFrom(answer(std::nullopt, 0x80340000), out).text(),
              "opcua: reading the namespace array failed: The node id refers to a node that does not exist in the "
              "server address space. StatusBadNodeIdUnknown (0x80340000)");
    // The response has no results at all, so the count must be checked before the first one is
    // read.
    EXPECT_EQ(steps::namespacesFrom(msg::ReadResponse{}, out).text(), "opcua: the server returned no namespace array");
}

TEST(OpcUaMessages, CreateSessionResponseRoundTrip) {
    msg::CreateSessionResponse r;
    r.header.requestHandle = 9;
    // A null string next to a real one: both must survive the round trip as they are.
    r.header.stringTable = {UaString{"a"}, UaString{}};
    r.sessionId = NodeId::numericId(100, 1);
    r.authenticationToken.kind = NodeId::Kind::Opaque;
    // The length is given because the text starts with a zero byte; without it the string would
    // come out empty.
    r.authenticationToken.text = std::string("\x00\x01\x02", 3);
    r.revisedSessionTimeout = 60000;
    r.serverNonce = ByteString{std::string(32, 'n')};
    msg::EndpointDescription e;
    e.endpointUrl = UaString{"opc.tcp://h:4840"};
    e.server.applicationUri = UaString{"urn:server"};
    e.server.applicationName = LocalizedText{std::string("en"), std::string("Server")};
    e.server.discoveryUrls = {UaString{"opc.tcp://h:4840"}};
    e.securityPolicyUri = UaString{kSecurityPolicyNone};
    msg::UserTokenPolicy t;
    t.policyId = UaString{"anon"};
    e.userIdentityTokens = {t};
    e.transportProfileUri = UaString{"http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary"};
    e.securityLevel = 1;
    // The same endpoint twice, so a decoder that stops after one element or loses its place
    // between elements is caught.
    r.serverEndpoints = {e, e};
    // A set and a null byte string side by side, as for the string table.
    r.serverSoftwareCertificates = {msg::SignedSoftwareCertificate{ByteString{"c"}, ByteString{}}};
    r.maxRequestMessageSize = 1 << 20;
    Bytes body = msg::encodeBody(r);
    msg::Answer<msg::CreateSessionResponse> back;
    ASSERT_FALSE(msg::decodeAnswer(body, back));
    EXPECT_EQ(back.response, r);
    // A body cut off at length n must give an error and not a half-filled response. Every seventh
    // length is tried, starting with the empty body; the full length, which must succeed, is
    // outside the loop.
    for (std::size_t n = 0; n < body.size(); n += 7) {
        EXPECT_TRUE(msg::decodeAnswer(std::span<const std::uint8_t>(body).first(n), back)) << n;
    }
}

TEST(OpcUaTexts, Durations) {
    using std::chrono::milliseconds;
    // Whole seconds have no decimals, less than a second is given in ms, and 1500 ms becomes
    // "1.5s". Zero is "0s", not "0ms".
    EXPECT_EQ(text::duration(milliseconds(10'000)), "10s");
    EXPECT_EQ(text::duration(milliseconds(200)), "200ms");
    EXPECT_EQ(text::duration(milliseconds(1500)), "1.5s");
    EXPECT_EQ(text::duration(milliseconds(0)), "0s");
}

}  // namespace
}  // namespace tarnel::opcua
