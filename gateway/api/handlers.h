// The four endpoints as pure functions: method and body in, status and body
// out. The HTTP layer only moves bytes.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "api/answer.h"
#include "api/records.h"
#include "api/serial_allow_list.h"
#include "core/connector.h"
#include "metrics/registry.h"
#include "pool/pool.h"

namespace tarnel {

class GatewayServer {
public:
    GatewayServer(ConnectionPool& pool, ConnectorTable connectors, SerialAllowList serialDevices = SerialAllowList());

    HttpAnswer handleConnect(std::string_view method, std::string_view body);
    HttpAnswer handleRead(std::string_view method, std::string_view body);
    HttpAnswer handleWrite(std::string_view method, std::string_view body);
    HttpAnswer handleDisconnect(std::string_view method, std::string_view body);
    // The children of a node, or the tree below it, on a connection whose
    // driver can browse.
    HttpAnswer handleBrowse(std::string_view method, std::string_view body);

    // Counts every read and write, with its duration, per identifier.
    void setMetrics(metrics::Registry* registry) { metrics = registry; }

private:
    // The batch forms, once the body holds "addresses" or "writes".
    HttpAnswer handleReadMany(const ReadReq& req);
    HttpAnswer handleWriteMany(const WriteReq& req);
    void countBatch(const std::string& id, bool write, std::size_t failed, std::string_view failure, std::size_t items,
                    std::chrono::nanoseconds took);

    ConnectionPool& pool;
    ConnectorTable connectors;
    SerialAllowList serialDevices;
    metrics::Registry* metrics = nullptr;
};

}  // namespace tarnel
