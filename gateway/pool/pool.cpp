/*
 * Hands out one driver per identifier and makes simultaneous requests for the same identifier
 * share a single connect. A request looks in `conns` first, then joins or starts an entry in
 * `connecting`; the caller that started it runs the connect with no lock held, moves the outcome
 * into the maps and then wakes the others. `mu` guards both maps, while each connect in flight has
 * a lock of its own. Removal takes drivers out of the map under `mu` and closes them after
 * releasing it.
 */
#include "pool/pool.h"

#include <condition_variable>
#include <exception>

namespace tarnel {

// `m` guards `done` and `result`. Waiters hold it by shared_ptr, so it outlives its erasure from
// `connecting`.
struct ConnectionPool::Connecting {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    PoolResult result;
};

PoolResult ConnectionPool::GetOrCreate(const std::string& id, const CreateFunc& createFunc) {
    std::shared_ptr<Connecting> flight;
    bool owner = false;
    {
        std::lock_guard lock(mu);
        if (auto it = conns.find(id); it != conns.end()) return {it->second, {}};
        // Lookup and insertion share one hold of `mu`, so exactly one caller sees `inserted` and
        // becomes the owner.
        auto [it, inserted] = connecting.try_emplace(id);
        if (inserted) it->second = std::make_shared<Connecting>();
        flight = it->second;
        owner = inserted;
    }

    if (!owner) {
        std::unique_lock lock(flight->m);
        // The predicate covers an owner that finished before this wait began.
        flight->cv.wait(lock, [&] { return flight->done; });
        return flight->result;
    }

    PoolResult result;
    try {
        CreateResult created = createFunc();
        if (created.err) {
            result.err = created.err;
        } else if (!created.driver) {
            result.err = Error::failure("driver construction returned no driver");
        } else {
            result.driver = std::move(created.driver);
        }
    } catch (const std::exception& e) {
        // An escaping exception would leave the entry in `connecting` and its waiters blocked, so
        // it becomes an error they share.
        result.err = Error::failure(e.what());
    } catch (...) {
        result.err = Error::failure("driver construction failed");
    }

    {
        std::lock_guard lock(mu);
        // Both maps change under one lock: in between, a newcomer would find neither entry and
        // start a second connect. A failure is not kept, so the next call tries again.
        connecting.erase(id);
        if (result.driver) conns.emplace(id, result.driver);
    }
    {
        std::lock_guard lock(flight->m);
        flight->result = result;
        flight->done = true;
    }
    flight->cv.notify_all();
    return result;
}

PoolResult ConnectionPool::Get(const std::string& id) {
    std::lock_guard lock(mu);
    if (auto it = conns.find(id); it != conns.end()) return {it->second, {}};
    return {nullptr, Error::failure("connection '" + id + "' not found or has been disconnected")};
}

Error ConnectionPool::Remove(const std::string& id) {
    DriverPtr driver;
    {
        std::lock_guard lock(mu);
        auto it = conns.find(id);
        if (it == conns.end()) return {};
        driver = std::move(it->second);
        conns.erase(it);
    }
    // Outside the map lock: Close waits for an operation running on the
    // driver, which must not stall other identifiers.
    try {
        (void)driver->Close();
    } catch (...) {
    }
    return {};
}

std::vector<std::pair<std::string, DriverPtr>> ConnectionPool::Entries() {
    std::lock_guard lock(mu);
    return {conns.begin(), conns.end()};
}

std::size_t ConnectionPool::CloseAll() {
    std::unordered_map<std::string, DriverPtr> all;
    {
        std::lock_guard lock(mu);
        // The swap empties the pool at once; the count returned includes drivers whose Close
        // threw.
        all.swap(conns);
    }
    for (auto& [id, driver] : all) {
        try {
            (void)driver->Close();
        } catch (...) {
        }
    }
    return all.size();
}

std::size_t ConnectionPool::size() {
    std::lock_guard lock(mu);
    return conns.size();
}

}  // namespace tarnel
