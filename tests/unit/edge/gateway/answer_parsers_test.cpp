/*
 * Checks the parsers that turn an HTTP status and body into a read, write or connect outcome, with
 * no network involved. The read and write parsers also take the number of items asked for, which
 * the answer's list has to match. A failed call gives a status and a text but no items or
 * connection id. A successful call keeps the items in answer order, and a single item can still
 * carry its own error.
 */
#include "edge/gateway/answer_parsers.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace tarnel::edge {
namespace {

namespace json = boost::json;

// One failing answer, used for reads, writes and connects alike. The name only labels the trace of
// a failed check.
struct AnswerCase {
    const char* name;
    int httpStatus;
    const char* body;
    CallStatus status;
    const char* text;  // contained in the error text
};

// All are parsed as answers to two addresses. Outside HTTP 200 a non-empty error string in the
// body becomes the text; plain text, a missing error or an empty one gives "HTTP" and the code
// instead. With HTTP 200 the call is still refused if the list or one of its entries has the wrong
// shape.
const AnswerCase kReadCases[] = {
    {"unknown id", 404, R"({"value":null,"datatype":"","error":"connection 'x' not found or has been disconnected"})" "\n",
     CallStatus::unknownId, "connection 'x' not found or has been disconnected"},
    {"device failed", 500, R"({"value":null,"datatype":"","error":"failed to read DB: i/o timeout"})",
     CallStatus::refused, "failed to read DB: i/o timeout"},
    {"bad request", 400, R"({"value":null,"datatype":"","error":"addresses[1] is not a string"})",
     CallStatus::refused, "addresses[1] is not a string"},
    {"plain text 401", 401, "Unauthorized", CallStatus::refused, "HTTP 401"},
    {"JSON without error", 503, R"({"status":"busy"})", CallStatus::refused, "HTTP 503"},
    {"empty error", 500, R"({"error":""})", CallStatus::refused, "HTTP 500"},
    {"not JSON", 200, R"({"results":[{"value":1,)", CallStatus::refused, "not JSON"},
    {"no results", 200, R"({"value":1,"datatype":"int"})", CallStatus::refused, "no results list"},
    {"results not a list", 200, R"({"results":{}})", CallStatus::refused, "no results list"},
    {"too few", 200, R"({"results":[{"value":1,"datatype":"int"}]})", CallStatus::refused,
     "answered 1 results for 2 addresses"},
    {"too many", 200, R"({"results":[{"value":1,"datatype":"int"},{"value":1,"datatype":"int"},{"value":1,"datatype":"int"}]})",
     CallStatus::refused, "answered 3 results for 2 addresses"},
    {"entry not an object", 200, R"({"results":[{"value":1,"datatype":"int"},7]})", CallStatus::refused,
     "results[1] is not an object"},
    {"entry without datatype", 200, R"({"results":[{"value":1,"datatype":"int"},{"value":2}]})",
     CallStatus::refused, "results[1] has neither"},
    {"entry without value", 200, R"({"results":[{"datatype":"int"},{"value":2,"datatype":"int"}]})",
     CallStatus::refused, "results[0] has neither"},
};

TEST(AnswerParsers, ReadFailuresMapToTheirStatusAndText) {
    for (const auto& c : kReadCases) {
        SCOPED_TRACE(c.name);
        // Entries do not name their address and are matched by position, so one result or three
        // for two addresses cannot be assigned and the whole answer is refused.
        const ReadOutcome outcome = parseReadAnswer(c.httpStatus, c.body, 2);
        EXPECT_EQ(outcome.error.status, c.status);
        EXPECT_EQ(outcome.error.httpStatus, c.httpStatus);
        EXPECT_NE(outcome.error.text.find(c.text), std::string::npos) << outcome.error.text;
        // One bad entry voids the answer: in "entry not an object" results[0] is good, yet no item
        // is handed out.
        EXPECT_TRUE(outcome.items.empty());
    }
}

TEST(AnswerParsers, ReadResultsKeepEachValueAndError) {
    // The third entry needs the delimiter j because its text contains a closing parenthesis
    // followed by a quote, which would end a plain raw string early.
    const std::string body =
        R"({"results":[{"value":12,"datatype":"int"},{"value":21.5,"datatype":"float"},)"
        R"j({"value":null,"datatype":"","error":"modbus: exception '2' (illegal data address)"},)j"
        R"({"value":[12,0,7],"datatype":"dataset"},{"value":"3\"x","datatype":"string"},)"
        R"({"value":true,"datatype":"boolean"},{"value":18446744073709551615,"datatype":"int"}]})" "\n";
    const ReadOutcome outcome = parseReadAnswer(200, body, 7);
    // The failed third entry does not fail the call; the status stays ok and the error belongs to
    // that item.
    ASSERT_EQ(outcome.error.status, CallStatus::ok) << outcome.error.text;
    EXPECT_EQ(outcome.error.httpStatus, 200);
    ASSERT_EQ(outcome.items.size(), 7u);
    EXPECT_EQ(outcome.items[0].value, json::value(12));
    EXPECT_EQ(outcome.items[0].datatype, "int");
    EXPECT_EQ(outcome.items[1].value, json::value(21.5));
    EXPECT_EQ(outcome.items[2].error, "modbus: exception '2' (illegal data address)");
    // A failed entry keeps its place with a null value, so the items after it still line up with
    // their addresses.
    EXPECT_TRUE(outcome.items[2].value.is_null());
    EXPECT_EQ(outcome.items[2].datatype, "");
    EXPECT_EQ(outcome.items[3].value, json::parse("[12,0,7]"));
    EXPECT_EQ(outcome.items[3].datatype, "dataset");
    EXPECT_EQ(outcome.items[4].value, json::value("3\"x"));
    EXPECT_EQ(outcome.items[5].value, json::value(true));
    // The largest unsigned 64-bit number lies above the signed range and would be rounded as a
    // double, so it has to arrive as an unsigned integer.
    EXPECT_EQ(outcome.items[6].value, json::value(18446744073709551615ull));
    for (std::size_t i = 0; i < outcome.items.size(); ++i) {
        if (i != 2) {
            EXPECT_EQ(outcome.items[i].error, "") << i;
        }
    }
}

TEST(AnswerParsers, WriteResultsAndTheirFailures) {
    // A write item is just its error text, and an empty string means success. The second write
    // fails here while the call itself is ok.
    const WriteOutcome ok = parseWriteAnswer(
        200, R"({"results":[{"status":"success"},{"status":"error","error":"cannot write to read-only target 'ir'"}]})", 2);
    ASSERT_EQ(ok.error.status, CallStatus::ok) << ok.error.text;
    ASSERT_EQ(ok.items.size(), 2u);
    EXPECT_EQ(ok.items[0], "");
    EXPECT_EQ(ok.items[1], "cannot write to read-only target 'ir'");

    // These are answers to two writes. An entry needs a status even when it has an error, so
    // {"error":"x"} alone refuses the whole answer.
    const AnswerCase cases[] = {
        {"unknown id", 404, R"({"status":"error","error":"connection 'x' not found"})", CallStatus::unknownId,
         "connection 'x' not found"},
        {"refused value", 500, R"({"status":"error","error":"value out of range"})", CallStatus::refused,
         "value out of range"},
        {"wrong count", 200, R"({"results":[{"status":"success"}]})", CallStatus::refused, "1 results for 2 writes"},
        {"entry without status", 200, R"({"results":[{"status":"success"},{"error":"x"}]})", CallStatus::refused,
         "results[1] has no status"},
        {"not JSON", 200, "<html>", CallStatus::refused, "not JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const WriteOutcome outcome = parseWriteAnswer(c.httpStatus, c.body, 2);
        EXPECT_EQ(outcome.error.status, c.status);
        EXPECT_NE(outcome.error.text.find(c.text), std::string::npos) << outcome.error.text;
        EXPECT_TRUE(outcome.items.empty());
    }
}

TEST(AnswerParsers, ConnectAnswers) {
    const ConnectOutcome ok =
        parseConnectAnswer(200, R"({"connection_id":"modbus:tcp:127.0.0.1:5020:1","status":"connected"})" "\n");
    EXPECT_EQ(ok.error.status, CallStatus::ok);
    EXPECT_EQ(ok.connectionId, "modbus:tcp:127.0.0.1:5020:1");

    // The 404 with a plain text body is refused, not unknownId. HTTP 200 is not enough for success
    // either: the connection_id must be present and not empty, since reads and writes are made
    // with it.
    const AnswerCase cases[] = {
        {"device down", 500, R"({"connection_id":"","status":"error","error":"dial tcp: connection refused"})",
         CallStatus::refused, "dial tcp: connection refused"},
        {"no such route", 404, "404 page not found", CallStatus::refused, "HTTP 404"},
        {"empty id", 200, R"({"connection_id":"","status":"connected"})", CallStatus::refused, "no connection_id"},
        {"no id", 200, R"({"status":"connected"})", CallStatus::refused, "no connection_id"},
        {"not JSON", 200, "", CallStatus::refused, "not JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ConnectOutcome outcome = parseConnectAnswer(c.httpStatus, c.body);
        EXPECT_EQ(outcome.error.status, c.status);
        EXPECT_NE(outcome.error.text.find(c.text), std::string::npos) << outcome.error.text;
        EXPECT_EQ(outcome.connectionId, "");
    }
}

}  // namespace
}  // namespace tarnel::edge
