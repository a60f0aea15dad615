/*
 * Keeps one registry for the whole process, built on first use and guarded by one mutex, and turns
 * it into a name-to-value map on request. Modules register reader functions or take counters; a
 * counter is itself registered through a reader, so a snapshot has one list to run.
 */
#include "core/debug_vars.h"

#include <map>
#include <memory>
#include <mutex>

namespace tarnel::debugvars {
namespace {

struct Registry {
    std::mutex mu;
    ValueList cmdline;
    std::map<std::string, std::function<Value()>> vars;
    std::map<std::string, std::unique_ptr<std::atomic<std::int64_t>>> gauges;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

void setCommandLine(int argc, char** argv) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.cmdline.clear();
    for (int i = 0; i < argc; ++i) r.cmdline.emplace_back(std::string(argv[i]));
}

void publish(const std::string& name, std::function<Value()> read) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.vars[name] = std::move(read);
}

std::atomic<std::int64_t>& gauge(const std::string& name) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto& slot = r.gauges[name];
    if (!slot) {
        slot = std::make_unique<std::atomic<std::int64_t>>(0);
        auto* counter = slot.get();
        // The raw pointer stays good because no entry leaves gauges; a reader published earlier
        // under this name is replaced.
        r.vars[name] = [counter] { return Value{counter->load()}; };
    }
    return *slot;
}

ValueMap snapshot() {
    auto& r = registry();
    ValueMap out;
    std::map<std::string, std::function<Value()>> readers;
    {
        std::lock_guard lock(r.mu);
        out["cmdline"] = Value{r.cmdline};
        // A copy, so a reader replaced meanwhile may still run once more.
        readers = r.vars;
    }
    // Readers run outside the registry lock: they may take locks of their own.
    for (auto& [name, read] : readers) out[name] = read();
    return out;
}

}  // namespace tarnel::debugvars
