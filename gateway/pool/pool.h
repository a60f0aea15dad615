// The live drivers, keyed by connection identifier.
//
// The map lock is never held across I/O: GetOrCreate runs the connect
// outside it, so an unreachable device delays only the requests for its own
// identifier. Concurrent GetOrCreate calls for one identifier wait for the
// connect in flight and share its driver or its error, so one identifier
// never gets two drivers.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/connector.h"
#include "core/driver.h"

namespace tarnel {

struct PoolResult {
    DriverPtr driver;
    Error err;
};

class ConnectionPool {
public:
    PoolResult GetOrCreate(const std::string& id, const CreateFunc& createFunc);
    PoolResult Get(const std::string& id);
    // Closes and drops the driver; succeeds also for unknown identifiers.
    Error Remove(const std::string& id);

    std::size_t size();

    // The identifiers and drivers pooled now.
    std::vector<std::pair<std::string, DriverPtr>> Entries();

    // Closes and drops every driver; the number closed.
    std::size_t CloseAll();

private:
    struct Connecting;  // a connect in flight and its outcome

    std::mutex mu;
    std::unordered_map<std::string, DriverPtr> conns;
    std::unordered_map<std::string, std::shared_ptr<Connecting>> connecting;
};

}  // namespace tarnel
