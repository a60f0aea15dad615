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
    if (decodeConnectReq(body, req)) return connectError(400, std::string(kInvalidJson));
    if (req.IP.empty() && req.Device.empty() && req.URL.empty())
        return connectError(400, "IP address, Serial Device path, or OPC UA endpoint URL is required");
    const auto timeout = normalisedTimeout(req);

    auto row = connectors.find(req.Protocol);
    if (row == connectors.end()) return connectError(400, "Unsupported protocol: '" + req.Protocol + "'");
    const ConnectorRow& protocol = row->second;
    if (protocol.check) {
        if (std::string bad = protocol.check(req); !bad.empty()) return connectError(400, std::move(bad));
    }
    if (protocol.serialDevice && !serialDevices.allows(req.Device))
        return connectError(400, serialDevices.refusal(req.Device));

    ConnectPlan plan = protocol.connect(req, timeout);
    PoolResult pooled = pool.GetOrCreate(plan.connID, plan.createFunc);
    if (pooled.err) return connectError(500, pooled.err.text());
    return respondJSON(200, encodeConnectResp({plan.connID, "connected", ""}));
}

HttpAnswer GatewayServer::handleRead(std::string_view method, std::string_view body) {
    if (method != "POST") return methodNotAllowed();
    ReadReq req;
    if (decodeReadReq(body, req)) return readError(400, std::string(kInvalidJson));
    PoolResult pooled = pool.Get(req.ConnectionID);
    if (pooled.err) return readError(404, pooled.err.text());
    ReadResult result;
    const auto start = std::chrono::steady_clock::now();
    try {
        result = pooled.driver->Read(req.Address);
    } catch (const std::exception& e) {
        result.err = Error::failure(e.what());
    }
    if (metrics) metrics->countDeviceCall(req.ConnectionID, false, !result.err, std::chrono::steady_clock::now() - start);
    if (result.err) return readError(500, result.err.text());
    return respondJSON(200, encodeReadResp({std::move(result.value), std::move(result.dataType), ""}));
}

HttpAnswer GatewayServer::handleWrite(std::string_view method, std::string_view body) {
    if (method != "POST") return methodNotAllowed();
    WriteReq req;
    if (decodeWriteReq(body, req)) return writeError(400, std::string(kInvalidJson));
    PoolResult pooled = pool.Get(req.ConnectionID);
    if (pooled.err) return writeError(404, pooled.err.text());
    Error err;
    const auto start = std::chrono::steady_clock::now();
    try {
        err = pooled.driver->Write(req.Address, req.Value_);
    } catch (const std::exception& e) {
        err = Error::failure(e.what());
    }
    if (metrics) metrics->countDeviceCall(req.ConnectionID, true, !err, std::chrono::steady_clock::now() - start);
    if (err) return writeError(500, err.text());
    return respondJSON(200, encodeWriteResp({"success", ""}));
}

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
