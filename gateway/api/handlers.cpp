/*
 * Carries a request from method and body to a finished HttpAnswer. The usual path is to refuse a
 * method other than POST, decode the body into a record, check it, fetch the driver from the pool
 * by connection ID, call it and encode the outcome. Connect asks the pool to make the entry and
 * hands back the ID that reads, writes and browses must send. What a driver throws while reading,
 * writing or browsing becomes an Error, so the caller still gets an answer. The metrics pointer
 * may be null and is tested before use.
 */
#include "api/handlers.h"

#include <chrono>
#include <exception>
#include <fmt/format.h>

#include "api/json_reader.h"
#include "api/json_writer.h"
#include "util/log.h"

namespace tarnel {
namespace {

constexpr std::string_view kInvalidJson = "Invalid JSON request";

HttpAnswer respondJSON(int status, std::string body) { return HttpAnswer{status, false, std::move(body)}; }

// A refused connect keeps the shape of a successful one: the ID is empty, the status field reads
// "error" and the reason fills the third field.
HttpAnswer connectError(int status, std::string error) {
    return respondJSON(status, encodeConnectResp({"", "error", std::move(error)}));
}

HttpAnswer readError(int status, std::string error) {
    return respondJSON(status, encodeReadResp({Value{}, "", std::move(error)}));
}

HttpAnswer writeError(int status, std::string error) {
    return respondJSON(status, encodeWriteResp({"error", std::move(error)}));
}

}  // namespace

// The line feed belongs to the body, so "Method not allowed" goes out as 19 bytes.
HttpAnswer plainTextAnswer(int status, std::string_view message) {
    std::string body(message);
    body.push_back('\n');
    return HttpAnswer{status, true, std::move(body)};
}

HttpAnswer methodNotAllowed() { return plainTextAnswer(405, "Method not allowed"); }

GatewayServer::GatewayServer(ConnectionPool& p, ConnectorTable table, SerialAllowList serial)
    : pool(p), connectors(std::move(table)), serialDevices(std::move(serial)) {}

HttpAnswer GatewayServer::handleConnect(std::string_view method, std::string_view body) {
    if (method != "POST") return methodNotAllowed();
    ConnectReq req;
    // The decoder's own message is dropped; broken JSON and a field of the wrong kind get the same
    // fixed text.
    if (decodeConnectReq(body, req)) return connectError(400, std::string(kInvalidJson));
    // One target of any sort is enough here. Whether it is the right one for the protocol is left
    // to the row's own check below.
    if (req.IP.empty() && req.Device.empty() && req.URL.empty())
        return connectError(400, "IP address, Serial Device path, or OPC UA endpoint URL is required");
    const auto timeout = normalisedTimeout(req);

    auto row = connectors.find(req.Protocol);
    if (row == connectors.end()) return connectError(400, "Unsupported protocol: '" + req.Protocol + "'");
    const ConnectorRow& protocol = row->second;
    // The check is optional. An empty string means accepted; anything else is the text of the 400
    // answer.
    if (protocol.check) {
        if (std::string bad = protocol.check(req); !bad.empty()) return connectError(400, std::move(bad));
    }
    // Must stay ahead of the connect call, so that a device outside the allow list is refused
    // before a plan is made or the pool is asked for a driver.
    if (protocol.serialDevice && !serialDevices.allows(req.Device))
        return connectError(400, serialDevices.refusal(req.Device));

    ConnectPlan plan = protocol.connect(req, timeout);
    PoolResult pooled = pool.GetOrCreate(plan.connID, plan.createFunc);
    if (pooled.err) return connectError(500, pooled.err.text());
    // The test looks at the driver the pool handed back, so it can run only after GetOrCreate. A
    // refusal answers 409 and leaves the pool entry in place.
    if (plan.admit) {
        if (std::string refused = plan.admit(pooled.driver); !refused.empty())
            return connectError(409, std::move(refused));
    }
    // The connection's figures date from its first connect.
    if (metrics) metrics->device(plan.connID);
    return respondJSON(200, encodeConnectResp({plan.connID, "connected", ""}));
}

namespace {

// Why a batch request is refused whole; empty when it may go ahead.
std::string batchRefusal(std::string_view list, bool withSingle, std::string_view single, std::size_t items,
                         const BadItem& bad, std::string_view itemKind) {
    // The order of the tests decides which message wins: a body mixing both forms is told so even
    // when its list is empty, and a bad item is named only once the list's size is acceptable.
    if (withSingle) return fmt::format("give either {} or {}, not both", single, list);
    if (items == 0) return fmt::format("{} must hold at least one item", list);
    if (items > kMaxBatchItems)
        return fmt::format("{} holds {} items; at most {} are allowed", list, items, kMaxBatchItems);
    if (bad.found) return fmt::format("{}[{}] is not {}", list, bad.index, itemKind);
    return {};
}

}  // namespace

// The duration is divided by the item count in whole nanoseconds, so items must not be zero; 10 ns
// over 3 items gives 3 ns each. The failure text stands for the whole batch.
void GatewayServer::countBatch(const std::string& id, bool write, std::size_t failed, std::string_view failure,
                               std::size_t items, std::chrono::nanoseconds took) {
    if (!metrics) return;
    // Each item counts as one call, with an equal share of the batch's time.
    metrics->countDeviceCalls(id, write, items, failed, took / static_cast<std::int64_t>(items), failure);
}

// Checks the form of the batch before the pool lookup, so a malformed batch answers 400 even when
// its connection ID is unknown.
HttpAnswer GatewayServer::handleReadMany(const ReadReq& req) {
    if (std::string bad = batchRefusal("addresses", req.HasAddress, "address", req.Addresses.size(), req.BadAddress,
                                       "a string");
        !bad.empty())
        return readError(400, std::move(bad));
    PoolResult pooled = pool.Get(req.ConnectionID);
    if (pooled.err) return readError(404, pooled.err.text());
    std::vector<ReadResult> results;
    const auto start = std::chrono::steady_clock::now();
    try {
        results = pooled.driver->ReadMany(req.Addresses);
    } catch (const std::exception& e) {
        // A throw gives no per-item outcome, so the same error is repeated for every address and
        // the result list keeps the request's length.
        results.assign(req.Addresses.size(), ReadResult{Value{}, "", Error::failure(e.what())});
    }
    // Counts all failed items but keeps one text: each failure overwrites the one before, so the
    // last one is reported to the metrics.
    std::size_t failed = 0;
    std::string failure;
    for (const ReadResult& r : results) {
        if (!r.err) continue;
        ++failed;
        failure = r.err.text();
    }
    countBatch(req.ConnectionID, false, failed, failure, results.size(), std::chrono::steady_clock::now() - start);
    // The batch answers 200 even if items failed, since their errors travel inside the results; a
    // failed single read answers 500 instead.
    return respondJSON(200, encodeReadResults(results));
}

// Same course as handleReadMany, but either a lone address or a lone value already counts as
// mixing the two forms.
HttpAnswer GatewayServer::handleWriteMany(const WriteReq& req) {
    if (std::string bad = batchRefusal("writes", req.HasAddress || req.HasValue, "address and value",
                                       req.Writes.size(), req.BadWrite, "an object with a string address");
        !bad.empty())
        return writeError(400, std::move(bad));
    PoolResult pooled = pool.Get(req.ConnectionID);
    if (pooled.err) return writeError(404, pooled.err.text());
    std::vector<Error> results;
    const auto start = std::chrono::steady_clock::now();
    try {
        results = pooled.driver->WriteMany(req.Writes);
    } catch (const std::exception& e) {
        results.assign(req.Writes.size(), Error::failure(e.what()));
    }
    std::size_t failed = 0;
    std::string failure;
    for (const Error& e : results) {
        if (!e) continue;
        ++failed;
        failure = e.text();
    }
    countBatch(req.ConnectionID, true, failed, failure, results.size(), std::chrono::steady_clock::now() - start);
    return respondJSON(200, encodeWriteResults(results));
}

HttpAnswer GatewayServer::handleRead(std::string_view method, std::string_view body) {
    if (method != "POST") return methodNotAllowed();
    ReadReq req;
    if (decodeReadReq(body, req)) return readError(400, std::string(kInvalidJson));
    // The batch form branches off before the single address is looked at; handleReadMany itself
    // refuses a body that holds both.
    if (req.HasAddresses) return handleReadMany(req);
    PoolResult pooled = pool.Get(req.ConnectionID);
    if (pooled.err) return readError(404, pooled.err.text());
    ReadResult result;
    const auto start = std::chrono::steady_clock::now();
    try {
        result = pooled.driver->Read(req.Address);
    } catch (const std::exception& e) {
        result.err = Error::failure(e.what());
    }
    // Counted before the error is answered, so failed device calls show up as well. A request that
    // found no connection returned earlier and is not counted.
    if (metrics)
        metrics->countDeviceCall(req.ConnectionID, false, !result.err, std::chrono::steady_clock::now() - start,
                                 result.err ? result.err.text() : std::string());
    if (result.err) return readError(500, result.err.text());
    return respondJSON(200, encodeReadResp({std::move(result.value), std::move(result.dataType), ""}));
}

HttpAnswer GatewayServer::handleWrite(std::string_view method, std::string_view body) {
    if (method != "POST") return methodNotAllowed();
    WriteReq req;
    if (decodeWriteReq(body, req)) return writeError(400, std::string(kInvalidJson));
    if (req.HasWrites) return handleWriteMany(req);
    PoolResult pooled = pool.Get(req.ConnectionID);
    if (pooled.err) return writeError(404, pooled.err.text());
    Error err;
    const auto start = std::chrono::steady_clock::now();
    try {
        err = pooled.driver->Write(req.Address, req.Value_);
    } catch (const std::exception& e) {
        // From here a thrown exception and a returned Error take the same path: counted as a
        // failure, then answered with 500.
        err = Error::failure(e.what());
    }
    if (metrics)
        metrics->countDeviceCall(req.ConnectionID, true, !err, std::chrono::steady_clock::now() - start,
                                 err ? err.text() : std::string());
    if (err) return writeError(500, err.text());
    return respondJSON(200, encodeWriteResp({"success", ""}));
}

HttpAnswer GatewayServer::handleBrowse(std::string_view method, std::string_view body) {
    if (method != "POST") return methodNotAllowed();
    BrowseReq req;
    if (decodeBrowseReq(body, req)) return respondJSON(400, encodeError(kInvalidJson));
    if (req.Depth < 1 || req.Depth > kMaxBrowseDepth)
        return respondJSON(400, encodeError(fmt::format("depth must be from 1 to {}", kMaxBrowseDepth)));
    if (req.MaxReferences < 1 || req.MaxReferences > static_cast<std::int64_t>(kMaxBrowseReferences))
        return respondJSON(400, encodeError(fmt::format("max_references must be from 1 to {}", kMaxBrowseReferences)));
    PoolResult pooled = pool.Get(req.ConnectionID);
    if (pooled.err) return respondJSON(404, encodeError(pooled.err.text()));
    // Browsing is an extra interface that a driver may or may not implement, hence the cast at run
    // time. The raw pointer owns nothing and relies on pooled staying in scope during the call.
    auto* browser = dynamic_cast<Browser*>(pooled.driver.get());
    if (browser == nullptr) return respondJSON(400, encodeError("browse is only available on OPC UA connections"));
    // The bounds above must come before these casts: a negative MaxReferences would otherwise turn
    // into a huge size_t.
    BrowseQuery query{req.NodeID, static_cast<int>(req.Depth), static_cast<std::size_t>(req.MaxReferences)};
    BrowseAnswer answer;
    try {
        answer = browser->Browse(query);
    } catch (const std::exception& e) {
        answer.err = Error::failure(e.what());
    }
    // The driver tells through badRequest whether the query or the device is to blame, which picks
    // 400 or 500.
    if (answer.err) return respondJSON(answer.badRequest ? 400 : 500, encodeError(answer.err.text()));
    return respondJSON(200, encodeBrowseAnswer(answer));
}

// The result of the removal is ignored, so an ID the pool does not hold is answered like a
// successful disconnect. Unlike the other handlers, this one reports bad JSON as plain text.
HttpAnswer GatewayServer::handleDisconnect(std::string_view method, std::string_view body) {
    if (method != "POST") return methodNotAllowed();
    DisconnectReq req;
    if (decodeDisconnectReq(body, req)) return plainTextAnswer(400, "Invalid JSON payload");
    (void)pool.Remove(req.ConnectionID);
    if (metrics) metrics->forget(req.ConnectionID);
    log::printf("Disconnected connection from pool: {}", req.ConnectionID);
    return respondJSON(200, encodeDisconnectResp());
}

}  // namespace tarnel
