/*
 * Writes the JSON bodies of /read and /write straight into one string, without building a JSON
 * tree first. Each builder adds up an estimated size, reserves it, then appends the pieces in
 * order. The estimate only saves reallocations: escapes or large values make the string grow past
 * it.
 */
#include "edge/gateway/request_bodies.h"

#include <boost/json/serializer.hpp>

namespace tarnel::edge {
namespace {

// Room for a literal with no escapes: the text and its two quotes.
std::size_t plainLiteralSize(std::string_view text) { return text.size() + 2; }

// Null, booleans and strings are written directly; numbers, arrays and objects go through Boost's
// serializer in pieces of up to 512 bytes, so their length need not be known.
void appendJsonValue(std::string& out, const boost::json::value& value) {
    switch (value.kind()) {
    case boost::json::kind::null: out += "null"; return;
    case boost::json::kind::bool_: out += value.get_bool() ? "true" : "false"; return;
    case boost::json::kind::string: appendJsonString(out, value.get_string()); return;
    default: break;
    }
    boost::json::serializer writer;
    writer.reset(&value);
    char chunk[512];
    while (!writer.done()) {
        const auto piece = writer.read(chunk, sizeof chunk);
        out.append(piece.data(), piece.size());
    }
}

}  // namespace


std::string readManyBody(const std::string& connectionId, const std::vector<std::string>& addresses) {
    // The fixed text takes 33 bytes of the 40. With id "c1" and addresses "a" and "b", 52 bytes
    // are reserved and 44 used.
    std::size_t size = 40 + plainLiteralSize(connectionId);
    for (const auto& address : addresses) size += plainLiteralSize(address) + 1;
    std::string body;
    body.reserve(size);
    body += "{\"connection_id\":";
    appendJsonString(body, connectionId);
    body += ",\"addresses\":[";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i != 0) body += ',';
        appendJsonString(body, addresses[i]);
    }
    body += "]}";
    return body;
}

std::string writeManyBody(const std::string& connectionId, const std::vector<WriteRequestItem>& writes) {
    // Numbers and booleans, the usual values, fit in the 24 bytes counted for each.
    std::size_t size = 40 + plainLiteralSize(connectionId);
    for (const auto& write : writes) {
        // The first 24 covers the 22 bytes of member names, braces and comma around each write,
        // the second its value.
        size += plainLiteralSize(write.address) + 24 + 24;
        if (write.value.is_string()) size += plainLiteralSize(write.value.get_string());
    }
    std::string body;
    body.reserve(size);
    body += "{\"connection_id\":";
    appendJsonString(body, connectionId);
    body += ",\"writes\":[";
    for (std::size_t i = 0; i < writes.size(); ++i) {
        if (i != 0) body += ',';
        body += "{\"address\":";
        appendJsonString(body, writes[i].address);
        body += ",\"value\":";
        appendJsonValue(body, writes[i].value);
        body += '}';
    }
    body += "]}";
    return body;
}

}  // namespace tarnel::edge
