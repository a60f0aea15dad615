// Many threads encoding, decoding and inferring at once; results released
// on another thread than the one that got them.
#include "brevmark.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Shared by the workers and the releasers, so that each row of results has one producer and one
// releaser.
constexpr int kThreads = 8;
constexpr int kRounds = 200;

// One round's results. The byte buffer keeps its length because free_payload_bytes takes both; a
// null pointer marks a call that gave nothing.
struct Handed {
    uint8_t* bytes = nullptr;
    size_t len = 0;
    char* json = nullptr;
};

TEST(CInterfaceThreads, ConcurrentCallsAgreeAndHandOver) {
    // Sized in full before a thread starts, so no vector grows while workers hold references into
    // it. Each worker writes only its own row, which is why the rows need no lock.
    std::vector<std::vector<Handed>> results(kThreads, std::vector<Handed>(kRounds));
    std::atomic<int> mismatches{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([t, &results, &mismatches] {
            for (int i = 0; i < kRounds; ++i) {
                // The name carries the thread and the alias the round, so a result mixed up
                // between concurrent calls would not equal the expected text.
                std::string metrics = R"([{"name":"m)" + std::to_string(t) + R"(","alias":)" + std::to_string(i) +
                                      R"(,"datatype":16,"value":{"x":[1,2],"y":[2.5,"a"]}},)"
                                      R"({"name":"d","datatype":10,"value":0.1}])";
                Handed& h = results[t][i];
                h.bytes = encode_payload_c(static_cast<uint64_t>(t), static_cast<uint64_t>(i), metrics.c_str(), &h.len);
                if (h.bytes == nullptr) {
                    ++mismatches;
                    continue;
                }
                h.json = decode_payload_c(h.bytes, h.len);
                // Column y takes its type from its first cell, 2.5, so the text "a" in the second
                // row comes back as 0.0.
                std::string expected = R"({"timestamp":)" + std::to_string(t) + R"(,"seq":)" + std::to_string(i) +
                                       R"(,"metrics":[{"name":"m)" + std::to_string(t) + R"(","alias":)" +
                                       std::to_string(i) +
                                       R"(,"datatype":16,"value":[{"x":1,"y":2.5},{"x":2,"y":0.0}]},)"
                                       R"({"name":"d","alias":null,"datatype":10,"value":0.1}]})";
                // The null test comes first because comparing a std::string with a null pointer is
                // undefined.
                if (h.json == nullptr || expected != h.json) ++mismatches;
                if (infer_datatype_c(R"({"columns":[],"rows":[]})") != 16) ++mismatches;
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(mismatches.load(), 0);

    // Release everything from threads other than the producers.
    std::vector<std::thread> releasers;
    for (int t = 0; t < kThreads; ++t) {
        releasers.emplace_back([&results, t] {
            // The shift by one hands thread 7 the row of thread 0, and each row still has exactly
            // one releaser.
            for (Handed& h : results[(t + 1) % kThreads]) {
                free_payload_bytes(h.bytes, h.len);
                free_json_string(h.json);
            }
        });
    }
    for (auto& r : releasers) r.join();
}

}  // namespace
