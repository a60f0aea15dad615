/*
 * Turns the three calls of the gateway's API into queued POST exchanges on one connection. Each
 * call builds its body at once, then wraps the caller's handler in one that sorts the answer: no
 * answer becomes unreachable, anything with a status goes to the parser for that path.
 */
#include "edge/gateway/gateway_client.h"

#include "edge/gateway/answer_parsers.h"
#include "edge/gateway/gateway_connection.h"
#include "edge/gateway/request_bodies.h"

namespace tarnel::edge {
namespace {

// Moves the failure text out of the answer, so it fits only where answered is false and the answer
// is not used afterwards.
CallError unreachable(HttpAnswer& answer) {
    return CallError{CallStatus::unreachable, 0, std::move(answer.failure)};
}

}  // namespace

struct GatewayClient::Impl {
    Impl(boost::asio::io_context& io, GatewayTarget target) : connection(io, std::move(target)) {}
    GatewayConnectionHandle connection;
};

GatewayClient::GatewayClient(boost::asio::io_context& io, GatewayTarget target)
    : impl_(std::make_unique<Impl>(io, std::move(target))) {}

// Defined here, where Impl is complete, because unique_ptr must see the whole type to delete it.
GatewayClient::~GatewayClient() = default;

void GatewayClient::connect(std::string bodyJson, std::function<void(ConnectOutcome)> done) {
    impl_->connection.submit(HttpExchange{
        "/connect", std::move(bodyJson), true, [done = std::move(done)](HttpAnswer answer) {
            if (!answer.answered) return done(ConnectOutcome{unreachable(answer), {}});
            done(parseConnectAnswer(answer.status, answer.body));
        }});
}

void GatewayClient::readMany(const std::string& connectionId, const std::vector<std::string>& addresses,
                             std::function<void(ReadOutcome)> done) {
    // The body and the count are taken before this returns, so the caller's vector may be gone
    // when the answer comes. The count lets the parser know how many results to expect.
    impl_->connection.submit(HttpExchange{
        "/read", readManyBody(connectionId, addresses), true,
        [done = std::move(done), count = addresses.size()](HttpAnswer answer) {
            if (!answer.answered) return done(ReadOutcome{unreachable(answer), {}});
            done(parseReadAnswer(answer.status, answer.body, count));
        }});
}

void GatewayClient::writeMany(const std::string& connectionId, const std::vector<WriteRequestItem>& writes,
                              std::function<void(WriteOutcome)> done) {
    // A write is never sent twice: resendable is false.
    impl_->connection.submit(HttpExchange{
        "/write", writeManyBody(connectionId, writes), false,
        [done = std::move(done), count = writes.size()](HttpAnswer answer) {
            if (!answer.answered) return done(WriteOutcome{unreachable(answer), {}});
            done(parseWriteAnswer(answer.status, answer.body, count));
        }});
}

}  // namespace tarnel::edge
