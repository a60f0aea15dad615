// Decoding of request bodies: the first JSON value of the body, mapped onto
// a record by exact key and then by case-insensitive key; unknown keys are
// ignored; a value of the wrong kind fails the whole decode.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/records.h"
#include "util/error.h"

namespace tarnel::json {

struct Member;

// A parsed JSON value that keeps each number's literal text, so integer
// fields can refuse fractions and exponents and floats read back exactly.
struct Node {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    bool isInt64 = false;      // Number: a plain integer literal within int64
    std::int64_t int64 = 0;    // valid when isInt64
    std::string text;          // String: the text (invalid UTF-8 replaced); Number: the literal
    std::vector<Node> items;                              // Array
    std::vector<Member> members;                          // Object, in input order
};

struct Member {
    std::string key;
    Node value;
};

// Parses the first JSON value of `body`, ignoring whatever follows it.
Error parseFirstValue(std::string_view body, Node& out);

// Converts a parsed value into a dynamic value: numbers become doubles.
Error toValue(const Node& node, Value& out);

}  // namespace tarnel::json

namespace tarnel {

// Each returns a failure when the body is not decodable into the record.
Error decodeConnectReq(std::string_view body, ConnectReq& out);
Error decodeReadReq(std::string_view body, ReadReq& out);
Error decodeWriteReq(std::string_view body, WriteReq& out);
Error decodeDisconnectReq(std::string_view body, DisconnectReq& out);
// Fields left out keep the record's defaults.
Error decodeBrowseReq(std::string_view body, BrowseReq& out);

}  // namespace tarnel
