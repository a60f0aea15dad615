// Node ids as text: every accepted form, its canonical text, and every
// refusal with its reason. Base64 with the RFC 4648 vectors.
#include <gtest/gtest.h>

#include "protocols/opcua/encoding/base64.h"
#include "protocols/opcua/encoding/node_id_text.h"

namespace tarnel::opcua {
namespace {

// Checks the text forms of node ids and the base64 coding that opaque ids rely on. Accepted text
// goes through parseNodeId, is compared with an id built by make, guidId or numericId, then
// printed with nodeIdText and parsed once more. Refused text must give its exact reason and leave
// the output alone. Expanded ids are tested in the printing direction only, and base64 in both
// directions with strict rules for padding.
NodeId make(NodeId::Kind kind, std::uint16_t ns, std::string text) {
    NodeId n;
    n.kind = kind;
    n.ns = ns;
    n.text = std::move(text);
    return n;
}

const Guid kGuid{0x72962B91, 0xFA75, 0x4AE6, {0x8D, 0x28, 0xB4, 0x04, 0xDC, 0x7D, 0xAF, 0x63}};

NodeId guidId(std::uint16_t ns) {
    NodeId n;
    n.kind = NodeId::Kind::Guid;
    n.ns = ns;
    n.guid = kGuid;
    return n;
}

TEST(ParseNodeId, AcceptedFormsAndTheirCanonicalText) {
    // Canonical text drops what carries no information: namespace 0 is left out, leading zeros go
    // (ns=007;i=0010 is namespace 7, id 10, read as decimal), GUID digits become upper case and
    // base64 gets its padding back. After s= the rest is taken as it stands, semicolons included.
    const struct {
        const char* text;
        NodeId id;
        const char* canonical;  // nodeIdText of the result
    } cases[] = {
        {"i=85", NodeId::numericId(85), "i=85"},
        {"ns=0;i=85", NodeId::numericId(85), "i=85"},
        {"ns=2;i=4294967295", NodeId::numericId(4294967295u, 2), "ns=2;i=4294967295"},
        {"ns=65535;i=0", NodeId::numericId(0, 65535), "ns=65535;i=0"},
        {"ns=007;i=0010", NodeId::numericId(10, 7), "ns=7;i=10"},
        {"ns=2;s=Demo.Int16", make(NodeId::Kind::String, 2, "Demo.Int16"), "ns=2;s=Demo.Int16"},
        {"s=a;b=c i=5", make(NodeId::Kind::String, 0, "a;b=c i=5"), "s=a;b=c i=5"},  // the rest is the string
        {"ns=1;s=", make(NodeId::Kind::String, 1, ""), "ns=1;s="},
        {"ns=1;s=Hot\xE6\xB0\xB4", make(NodeId::Kind::String, 1, "Hot\xE6\xB0\xB4"), "ns=1;s=Hot\xE6\xB0\xB4"},
        {"ns=4;g=72962B91-FA75-4AE6-8D28-B404DC7DAF63", guidId(4), "ns=4;g=72962B91-FA75-4AE6-8D28-B404DC7DAF63"},
        {"g=72962b91-fa75-4ae6-8d28-b404dc7daf63", guidId(0), "g=72962B91-FA75-4AE6-8D28-B404DC7DAF63"},
        {"ns=3;b=3q0=", make(NodeId::Kind::Opaque, 3, "\xDE\xAD"), "ns=3;b=3q0="},
        {"b=3q0", make(NodeId::Kind::Opaque, 0, "\xDE\xAD"), "b=3q0="},  // padding optional
        {"b=", make(NodeId::Kind::Opaque, 0, ""), "b="},
    };
    for (const auto& c : cases) {
        NodeId id;
        Error e = parseNodeId(c.text, id);
        ASSERT_FALSE(e) << c.text << ": " << e.text();
        EXPECT_EQ(id, c.id) << c.text;
        EXPECT_EQ(nodeIdText(id), c.canonical) << c.text;
        // Printing and parsing again must return the same id, so the canonical text is itself an
        // accepted form that loses nothing.
        NodeId back;
        ASSERT_FALSE(parseNodeId(nodeIdText(id), back)) << c.text;
        EXPECT_EQ(back, id) << c.text;
    }
}

TEST(ParseNodeId, RefusedFormsWithTheirReason) {
    // Numbers must be digits only and in range: 70000 exceeds the 16-bit namespace, 4294967296 is
    // one more than 32 bits hold, and signs or blanks are refused too. The GUID without hyphens is
    // padded to 36 characters, so length alone cannot reject it. One namespace prefix is read, so
    // a second ns= stands where the identifier should begin.
    const struct {
        const char* text;
        const char* reason;
    } cases[] = {
        {"nsu=http://example.org/UA/;s=x", "namespace URIs are not supported"},
        {"ns=2;nsu=urn:x;i=5", "namespace URIs are not supported"},
        {"svr=1;ns=2;i=5", "server indexes are not supported"},
        {"ns=70000;i=1", "invalid namespace index \"70000\""},
        {"ns=-1;i=1", "invalid namespace index \"-1\""},
        {"ns=;i=1", "invalid namespace index \"\""},
        {"ns= 2;i=1", "invalid namespace index \" 2\""},
        {"ns=2", "namespace index without the \";\" that ends it"},
        {"i=", "invalid numeric identifier \"\""},
        {"i=abc", "invalid numeric identifier \"abc\""},
        {"i=-5", "invalid numeric identifier \"-5\""},
        {"i=+5", "invalid numeric identifier \"+5\""},
        {"i=4294967296", "invalid numeric identifier \"4294967296\""},
        {"i=99999999999999999999999", "invalid numeric identifier \"99999999999999999999999\""},
        {"i=5 ", "invalid numeric identifier \"5 \""},
        {"g=72962B91-FA75-4AE6-8D28-B404DC7DAF6", "invalid GUID \"72962B91-FA75-4AE6-8D28-B404DC7DAF6\""},
        {"g=72962B91FA754AE68D28B404DC7DAF63xxxx", "invalid GUID \"72962B91FA754AE68D28B404DC7DAF63xxxx\""},
        {"g=7296XB91-FA75-4AE6-8D28-B404DC7DAF63", "invalid GUID \"7296XB91-FA75-4AE6-8D28-B404DC7DAF63\""},
        {"g=+2962B91-FA75-4AE6-8D28-B404DC7DAF63", "invalid GUID \"+2962B91-FA75-4AE6-8D28-B404DC7DAF63\""},
        {"b=3q0!", "invalid base64 identifier \"3q0!\""},
        {"b=3", "invalid base64 identifier \"3\""},
        {"", "the identifier must begin with i=, s=, g= or b="},
        {"85", "the identifier must begin with i=, s=, g= or b="},
        {"x=85", "the identifier must begin with i=, s=, g= or b="},
        {"I=85", "the identifier must begin with i=, s=, g= or b="},
        {"ns=2;", "the identifier must begin with i=, s=, g= or b="},
        {"ns=1;ns=2;i=3", "the identifier must begin with i=, s=, g= or b="},
        {" i=85", "the identifier must begin with i=, s=, g= or b="},
    };
    for (const auto& c : cases) {
        // Starts from an id that no row describes, so a parser that writes its output before it
        // has checked the whole text is caught.
        NodeId id = NodeId::numericId(1234, 9);
        EXPECT_EQ(parseNodeId(c.text, id).text(), c.reason) << c.text;
        EXPECT_EQ(id, NodeId::numericId(1234, 9)) << c.text << ": output touched on failure";
    }
}

// The server index comes first and is left out when 0. A namespace URI takes the place of the
// numeric index: with "urn:a" set, namespace 7 does not appear in the text.
TEST(NodeIdText, ExpandedForms) {
    const struct {
        ExpandedNodeId id;
        const char* text;
    } cases[] = {
        {{NodeId::numericId(85), std::nullopt, 0}, "i=85"},
        {{NodeId::numericId(5, 2), std::nullopt, 0}, "ns=2;i=5"},
        {{NodeId::numericId(5, 2), std::nullopt, 3}, "svr=3;ns=2;i=5"},
        {{make(NodeId::Kind::String, 0, "x"), "urn:a", 0}, "nsu=urn:a;s=x"},
        {{make(NodeId::Kind::String, 7, "x"), "urn:a", 1}, "svr=1;nsu=urn:a;s=x"},
    };
    for (const auto& c : cases) EXPECT_EQ(expandedNodeIdText(c.id), c.text);
}

TEST(Base64, Rfc4648Vectors) {
    // The last row reaches the two symbols that are neither letter nor digit: FB FF splits into
    // the six-bit groups 62, 63 and 60, which are +, / and 8.
    const struct {
        const char* bytes;
        const char* text;
    } cases[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF", "+/8="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64Encode(c.bytes), c.text) << c.bytes;
        std::string back;
        ASSERT_TRUE(base64Decode(c.text, back)) << c.text;
        EXPECT_EQ(back, c.bytes) << c.text;
    }
    std::string out;
    EXPECT_TRUE(base64Decode("Zm8", out));
    EXPECT_EQ(out, "fo");
    // Padding may be missing altogether, as in "Zm8" above, but not be partial ("Zg="), too long
    // or in front. A single character left over, as in "Zm9vY", holds six bits and cannot make a
    // byte. Whitespace and the URL-safe "-" are refused as well.
    for (const char* bad : {"Z", "Zg=", "Zm9vY", "Zg===", "=Zg=", "Zm 9v", "Zm9v\n", "Zm9-"})
        EXPECT_FALSE(base64Decode(bad, out)) << bad;
}

}  // namespace
}  // namespace tarnel::opcua
