/*
 * Builds the benchmark inputs as JSON text by plain string concatenation, without a JSON library.
 * Small helpers turn numbers and single metrics into text, and the larger builders join these into
 * arrays. Values depend only on loop indexes, so each run produces identical text.
 */
#include "fixtures.h"

#include <string>
#include <string_view>

namespace brevmark_bench {
namespace {

// Joins pieces by appending (GCC 12 warns falsely on "literal" + string).
template <class... Pieces>
std::string cat(const Pieces&... pieces) {
    // The fold below appends the pieces left to right; each must convert to string_view, so
    // integers pass through num first.
    std::string out;
    (out.append(std::string_view(pieces)), ...);
    return out;
}

std::string num(long long v) { return std::to_string(v); }

// Both name and value are pasted in unescaped: value must already be valid JSON, with its own
// quotes if it is a string.
std::string metric(const std::string& name, int alias, int datatype, const std::string& value) {
    return cat("{\"name\":\"", name, "\",\"alias\":", num(alias), ",\"datatype\":", num(datatype), ",\"value\":",
               value, "}");
}

std::string hundred_metrics() {
    std::string out = "[";
    int alias = 0;
    auto add = [&](const std::string& m) {
        // A size above 1 means a metric already follows the opening bracket.
        if (out.size() > 1) out += ',';
        out += m;
        // Raised after the metric text was built, so aliases run from 0 to 99 across all the
        // loops.
        ++alias;
    };
    const char* quantities[] = {"temperature", "pressure", "speed", "current", "voltage"};
    for (int i = 0; i < 30; ++i) {
        // For i = 7 this gives line2/motor7/speed with the value 27.174.
        add(metric(cat("line", num(i % 3 + 1), "/motor", num(i), "/", quantities[i % 5]), alias, 10,
                   cat(num(20 + i), ".", num(125 + i * 7))));
    }
    for (int i = 0; i < 30; ++i) {
        // Odd i gives negative values: i = 1 gives -1237, i = 2 gives 1606.
        add(metric(cat("line", num(i % 3 + 1), "/motor", num(i), "/rpm"), alias, 3,
                   num(i % 2 ? -1200 - i * 37 : 1500 + i * 53)));
    }
    for (int i = 0; i < 20; ++i) {
        add(metric(cat("line", num(i % 3 + 1), "/motor", num(i), "/running"), alias, 11, i % 3 ? "true" : "false"));
    }
    for (int i = 0; i < 10; ++i) {
        add(metric(cat("line", num(i % 3 + 1), "/motor", num(i), "/state"), alias, 12, cat("\"RUNNING_", num(i), "\"")));
    }
    for (int i = 0; i < 10; ++i) {
        // These values exceed 32 bits, hence the LL literals.
        add(metric(cat("line", num(i % 3 + 1), "/motor", num(i), "/cycles"), alias, 4, num(1234567890123LL + i * 9876543LL)));
    }
    out += ']';
    return out;
}

std::string dataset_metric() {
    // Columns c0..c9: Int64, Double, Boolean, String in turn.
    std::string rows = "[";
    for (int r = 0; r < 100; ++r) {
        if (r) rows += ',';
        rows += '{';
        for (int c = 0; c < 10; ++c) {
            if (c) rows += ',';
            rows += cat("\"c", num(c), "\":");
            // Row 3 starts with 3000, 3.6, true, "row3".
            switch (c % 4) {
                case 0: rows += num(r * 1000 + c); break;
                case 1: rows += cat(num(r), ".", num(c + 5)); break;
                case 2: rows += (r + c) % 2 ? "true" : "false"; break;
                default: rows += cat("\"row", num(r), "\""); break;
            }
        }
        rows += '}';
    }
    rows += ']';
    return cat("[", metric("line1/batch/table", 1, 16, rows), "]");
}

}  // namespace

// Order matters: the memory check picks the 100-metric payload by index 1.
std::vector<Fixture> reference_fixtures() {
    return {
        {"one_metric", cat("[", metric("line1/motor7/temperature", 1, 10, "21.5"), "]")},
        {"hundred_metrics", hundred_metrics()},
        {"dataset_10x100", dataset_metric()},
    };
}

}  // namespace brevmark_bench
