// brevmark decode to JSON and encode from JSON, beside libprotobuf's bare
// parse and serialize of the same bytes.
//   brevmark_bench [benchmark flags]
//   brevmark_bench --write-fixtures DIR   writes NAME.json and NAME.bin for the Node side
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "brevmark.h"
#include "fixtures.h"
#include "sparkplug_b.pb.h"

namespace {

using brevmark::sparkplug_b::Payload;
using brevmark_bench::Fixture;

std::string encoded(const Fixture& f) {
    size_t len = 0;
    uint8_t* bytes = encode_payload_c(brevmark_bench::kTimestamp, brevmark_bench::kSeq, f.metrics_json.c_str(), &len);
    if (bytes == nullptr) {
        std::fprintf(stderr, "fixture %s does not encode\n", f.name.c_str());
        std::exit(1);
    }
    // Copied by length, since payload bytes may include zeros; the library's buffer then goes back
    // with the length it reported.
    std::string out(reinterpret_cast<char*>(bytes), len);
    free_payload_bytes(bytes, len);
    return out;
}

void decode_to_json(benchmark::State& state, Fixture f) {
    // Encoding happens before the loop, so it is not timed.
    std::string bytes = encoded(f);
    for (auto _ : state) {
        char* json = decode_payload_c(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        benchmark::DoNotOptimize(json);
        // Freed in every round: the timing includes the release, and memory does not pile up over
        // the iterations.
        free_json_string(json);
    }
    // Counts payload bytes, not the JSON produced, so the rate is payload throughput.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void encode_from_json(benchmark::State& state, Fixture f) {
    for (auto _ : state) {
        // A failed encode leaves len untouched, so it starts at 0 in each round.
        size_t len = 0;
        uint8_t* bytes = encode_payload_c(brevmark_bench::kTimestamp, brevmark_bench::kSeq, f.metrics_json.c_str(), &len);
        benchmark::DoNotOptimize(bytes);
        free_payload_bytes(bytes, len);
    }
}

void protobuf_parse(benchmark::State& state, Fixture f) {
    std::string bytes = encoded(f);
    for (auto _ : state) {
        // Its construction and destruction are timed too; a reused message would keep memory from
        // earlier rounds and look cheaper.
        Payload message;  // a fresh message each time
        bool ok = message.ParseFromString(bytes);
        benchmark::DoNotOptimize(ok);
    }
}

void protobuf_serialize(benchmark::State& state, Fixture f) {
    Payload message;
    // Parsed once outside the loop, which leaves only serialization and the output string's
    // allocation in the timing.
    message.ParseFromString(encoded(f));
    for (auto _ : state) {
        std::string out = message.SerializeAsString();
        benchmark::DoNotOptimize(out);
    }
}

bool write_fixtures(const char* dir) {
    for (const Fixture& f : brevmark_bench::reference_fixtures()) {
        std::ofstream(std::string(dir) + "/" + f.name + ".json") << f.metrics_json;
        // Binary mode keeps the bytes exact; the temporary stream closes its file when the
        // statement ends.
        std::ofstream(std::string(dir) + "/" + f.name + ".bin", std::ios::binary) << encoded(f);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Handled before the benchmark library sees the arguments, and only with exactly one directory
    // after the flag.
    if (argc == 3 && std::strcmp(argv[1], "--write-fixtures") == 0) return write_fixtures(argv[2]) ? 0 : 1;
    for (const Fixture& f : brevmark_bench::reference_fixtures()) {
        // Registration keeps its own copy of f, which must outlive this loop because the
        // benchmarks run later.
        benchmark::RegisterBenchmark(("brevmark_decode/" + f.name).c_str(), decode_to_json, f);
        benchmark::RegisterBenchmark(("brevmark_encode/" + f.name).c_str(), encode_from_json, f);
        benchmark::RegisterBenchmark(("protobuf_parse/" + f.name).c_str(), protobuf_parse, f);
        benchmark::RegisterBenchmark(("protobuf_serialize/" + f.name).c_str(), protobuf_serialize, f);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
