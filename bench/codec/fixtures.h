// The reference payloads of the codec benchmarks, as metrics JSON text.
#pragma once

#include <string>
#include <vector>

namespace brevmark_bench {

struct Fixture {
    std::string name;
    std::string metrics_json;
};

// one metric; 100 metrics of mixed types (30 Double, 30 Int32, 20 Boolean,
// 10 String, 10 Int64, each with alias); a DataSet of 10 columns x 100 rows.
std::vector<Fixture> reference_fixtures();

constexpr unsigned long long kTimestamp = 1700000000000ULL;
constexpr unsigned long long kSeq = 42;

}  // namespace brevmark_bench
