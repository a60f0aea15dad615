#include "edge/gateway/request_bodies.h"

#include <boost/json/serializer.hpp>

namespace tarnel::edge {
namespace {

// Room for a literal with no escapes: the text and its two quotes.
std::size_t plainLiteralSize(std::string_view text) { return text.size() + 2; }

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

void appendJsonString(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t plainFrom = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + plainFrom, i - plainFrom);
        plainFrom = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    out.append(text.data() + plainFrom, text.size() - plainFrom);
    out += '"';
}

std::string readManyBody(const std::string& connectionId, const std::vector<std::string>& addresses) {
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
