/*
 * Builds a JSON object from a snapshot of the published variables plus memory figures gathered
 * anew on each call, from the kernel's count of pages and the allocator's own statistics.
 */
#include "http/debug_vars.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>

#include "api/json_writer.h"

namespace tarnel::debugvars {
namespace {

Value memoryStats() {
    ValueMap m;
    long pages = 0, residentPages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        // Both counts go back to zero unless both were read, so a half-read line never yields one
        // real figure beside a false one.
        if (std::fscanf(f, "%ld %ld", &pages, &residentPages) != 2) pages = residentPages = 0;
        std::fclose(f);
    }
    // statm counts in pages, so 300 resident pages of 4096 bytes become 1228800 bytes.
    const std::int64_t pageSize = ::sysconf(_SC_PAGESIZE);
    m["VirtualBytes"] = Value{pages * pageSize};
    m["ResidentBytes"] = Value{residentPages * pageSize};
    const struct mallinfo2 mi = ::mallinfo2();
    // The arena figure leaves out blocks malloc maps on their own; those are counted in the two
    // mmap figures.
    m["HeapArenaBytes"] = Value{static_cast<std::uint64_t>(mi.arena)};
    m["HeapInUseBytes"] = Value{static_cast<std::uint64_t>(mi.uordblks)};
    m["HeapFreeBytes"] = Value{static_cast<std::uint64_t>(mi.fordblks)};
    m["HeapMmapBytes"] = Value{static_cast<std::uint64_t>(mi.hblkhd)};
    m["HeapMmapRegions"] = Value{static_cast<std::uint64_t>(mi.hblks)};
    return Value{std::move(m)};
}

}  // namespace

std::string render() {
    ValueMap snapshot = debugvars::snapshot();
    // Assigned after the snapshot is taken, so this replaces a published variable of the same
    // name.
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
