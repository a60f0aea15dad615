// The gateway's HTTP API as the edge node uses it: /connect, batch /read and
// batch /write over one kept-alive connection (HTTP or HTTPS).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarnel::edge {

struct GatewayTarget {
    std::string url;    // http://host:port or https://host:port
    std::string token;  // bearer token; empty: no Authorization header
    std::string caFile; // https: CA bundle; empty: the system's default paths
    std::chrono::milliseconds timeout{30000};  // whole exchange, connect included
};

// How an exchange ended.
enum class CallStatus {
    ok,           // 200 with a body of the expected shape
    unreachable,  // no answer: connect, TLS, send or receive failed or timed out
    unknownId,    // 404: the gateway holds no connection with that id (pooled one dropped)
    refused,      // any other status, or a 200 whose body is not the expected shape
};

struct CallError {
    CallStatus status = CallStatus::ok;
    int httpStatus = 0;  // 0 when there was no answer
    std::string text;    // the gateway's "error" text, or what went wrong on the way
};

struct ConnectOutcome {
    CallError error;           // status ok: connectionId is set
    std::string connectionId;
};

// One entry of a batch read: error empty means value and datatype hold the reading.
struct ReadItem {
    boost::json::value value;
    std::string datatype;  // "int", "float", "boolean", "string", "dataset"
    std::string error;
};

struct ReadOutcome {
    CallError error;              // status ok: one item per address, in order
    std::vector<ReadItem> items;
};

struct WriteRequestItem {
    std::string address;
    boost::json::value value;
};

struct WriteOutcome {
    CallError error;                 // status ok: one text per write, empty for success
    std::vector<std::string> items;
};

// One client holds one connection to the gateway and runs one exchange at a
// time; calls made while one is running wait their turn in order. Every
// completion handler runs on the io_context's thread. The client must
// outlive its pending calls; destroying it cancels them (their handlers then
// see unreachable).
//
// In detail: calls may be made from any thread; each is queued on the
// io_context and never completes inside the call. Destroying the client
// closes its connection; the handlers of its pending calls then run later on
// the io_context, in order, with unreachable and the text "client closed"
// (so anything they capture must still be alive then, or be guarded by a
// weak_ptr); when the io_context never runs again they are dropped unrun.
// A kept-alive connection the gateway closed before answering is replaced
// by a fresh one and /connect or /read sent again, once; a /write is never
// sent twice: it reports unreachable instead. A 404 to /connect is refused
// (unknownId is for /read and /write).
class GatewayClient {
public:
    GatewayClient(boost::asio::io_context& io, GatewayTarget target);
    ~GatewayClient();
    GatewayClient(const GatewayClient&) = delete;
    GatewayClient& operator=(const GatewayClient&) = delete;

    // POST /connect with bodyJson, a JSON object text sent as it is.
    void connect(std::string bodyJson, std::function<void(ConnectOutcome)> done);
    // POST /read {"connection_id":id,"addresses":[...]}.
    void readMany(const std::string& connectionId, const std::vector<std::string>& addresses,
                  std::function<void(ReadOutcome)> done);
    // POST /write {"connection_id":id,"writes":[{"address":..,"value":..},...]}.
    void writeMany(const std::string& connectionId, const std::vector<WriteRequestItem>& writes,
                   std::function<void(WriteOutcome)> done);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Checks a gateway URL: "" when usable, else why not.
std::string checkGatewayUrl(const std::string& url);

}  // namespace tarnel::edge
