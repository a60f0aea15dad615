// Peak resident memory over many decode and encode calls of the 100-metric
// payload: it stays at what one call needs instead of growing with the count.
//   brevmark_memory_check [CALLS]
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "brevmark.h"
#include "fixtures.h"

namespace {

long peak_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void round_trip(const std::string& metrics) {
    size_t len = 0;
    uint8_t* bytes = encode_payload_c(brevmark_bench::kTimestamp, brevmark_bench::kSeq, metrics.c_str(), &len);
    char* json = decode_payload_c(bytes, len);
    if (bytes == nullptr || json == nullptr) std::abort();
    free_json_string(json);
    free_payload_bytes(bytes, len);
}

}  // namespace

int main(int argc, char** argv) {
    long calls = argc > 1 ? std::atol(argv[1]) : 1000000;
    std::string metrics = brevmark_bench::reference_fixtures()[1].metrics_json;
    for (int i = 0; i < 10000; ++i) round_trip(metrics);
    long warm = peak_kib();
    for (long i = 0; i < calls; ++i) round_trip(metrics);
    long after = peak_kib();
    std::printf("peak RSS after 10000 round trips: %ld KiB; after %ld more: %ld KiB (growth %ld KiB)\n", warm, calls,
                after, after - warm);
    // A leak of even one byte per call would show as about 1 MB here.
    return after - warm > 512 ? 1 : 0;
}
