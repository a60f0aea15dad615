#include "http/debug_vars.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "api/json_writer.h"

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

Value memoryStats() {
    ValueMap m;
    long pages = 0, residentPages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &residentPages) != 2) pages = residentPages = 0;
        std::fclose(f);
    }
    const std::int64_t pageSize = ::sysconf(_SC_PAGESIZE);
    m["VirtualBytes"] = Value{pages * pageSize};
    m["ResidentBytes"] = Value{residentPages * pageSize};
    const struct mallinfo2 mi = ::mallinfo2();
    m["HeapArenaBytes"] = Value{static_cast<std::uint64_t>(mi.arena)};
    m["HeapInUseBytes"] = Value{static_cast<std::uint64_t>(mi.uordblks)};
    m["HeapFreeBytes"] = Value{static_cast<std::uint64_t>(mi.fordblks)};
    m["HeapMmapBytes"] = Value{static_cast<std::uint64_t>(mi.hblkhd)};
    m["HeapMmapRegions"] = Value{static_cast<std::uint64_t>(mi.hblks)};
    return Value{std::move(m)};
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
        r.vars[name] = [counter] { return Value{counter->load()}; };
    }
    return *slot;
}

std::string render() {
    auto& r = registry();
    std::map<std::string, Value> snapshot;
    std::map<std::string, std::function<Value()>> readers;
    {
        std::lock_guard lock(r.mu);
        snapshot["cmdline"] = Value{r.cmdline};
        readers = r.vars;
    }
    // Readers run outside the registry lock: they may take locks of their own.
    for (auto& [name, read] : readers) snapshot[name] = read();
    snapshot["memstats"] = memoryStats();

    std::string out = "{\n";
    bool first = true;
    for (const auto& [name, value] : snapshot) {
        if (!first) out.append(",\n");
        first = false;
        json::writeString(out, name);
        out.append(": ");
        json::writeValue(out, value);
    }
    out.append("\n}\n");
    return out;
}

}  // namespace tarnel::debugvars
