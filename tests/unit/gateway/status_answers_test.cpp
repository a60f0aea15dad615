// The daemon's own endpoints as pure functions: which methods they serve,
// their bodies and headers, and what the pool reports for /metrics.
#include "http/status_answers.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fake_driver.h"

namespace tarnel::http {
namespace {

// One row of a table: the method sent, and the status and body that must come back.
struct Expect {
    const char* method;
    int status;
    std::string body;
};

TEST(StatusAnswers, Health) {
    // HEAD keeps the status of GET but has an empty body. Lower-case "get" is refused like POST,
    // since methods are compared exactly.
    const Expect cases[] = {{"GET", 200, "ok"}, {"HEAD", 200, ""}, {"POST", 405, "Method not allowed\n"}, {"get", 405, "Method not allowed\n"}};
    for (const Expect& c : cases) {
        const HttpAnswer a = healthAnswer(c.method);
        EXPECT_EQ(a.status, c.status) << c.method;
        EXPECT_EQ(a.body, c.body) << c.method;
        EXPECT_TRUE(a.plainText) << c.method;
        EXPECT_TRUE(a.headers.empty()) << c.method;
    }
}

TEST(StatusAnswers, MetricsRenderOnlyForGet) {
    metrics::Registry registry({"/read"});
    registry.countDeviceCall("modbus:tcp:a:502:1", false, true, std::chrono::milliseconds(3));
    // The same states go to the answer and to the direct render below, so the two texts can be
    // compared.
    const std::vector<metrics::ConnectionState> pooled{{"modbus:tcp:a:502:1", true, 2}};

    const HttpAnswer got = metricsAnswer("GET", registry, pooled);
    EXPECT_EQ(got.status, 200);
    EXPECT_TRUE(got.plainText);
    // The body must be the registry's own text, unchanged. The search that follows guards against
    // both being equal but lacking the connection.
    EXPECT_EQ(got.body, registry.render(pooled));
    EXPECT_NE(got.body.find("modbus:tcp:a:502:1"), std::string::npos);
    // Comparing the whole list also proves that there is no second header.
    const std::vector<std::pair<std::string, std::string>> type{{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"}};
    EXPECT_EQ(got.headers, type);

    const HttpAnswer head = metricsAnswer("HEAD", registry, pooled);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    // HEAD drops only the body; the content type stays as for GET.
    EXPECT_EQ(head.headers, type);

    const HttpAnswer post = metricsAnswer("POST", registry, pooled);
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.body, "Method not allowed\n");
}

TEST(StatusAnswers, DebugVarsForEveryMethod) {
    // Unlike health and metrics, this endpoint refuses no method in the table: POST gets the same
    // JSON as GET, and only HEAD loses the body.
    const Expect cases[] = {{"GET", 200, R"({"a":1})"}, {"HEAD", 200, ""}, {"POST", 200, R"({"a":1})"}};
    for (const Expect& c : cases) {
        const HttpAnswer a = debugVarsAnswer(c.method, R"({"a":1})");
        EXPECT_EQ(a.status, c.status) << c.method;
        EXPECT_EQ(a.body, c.body) << c.method;
        EXPECT_FALSE(a.plainText) << c.method;
    }
}

TEST(StatusAnswers, ConnectionStatesFollowThePool) {
    ConnectionPool pool;
    // An empty pool gives an empty list, not an error.
    EXPECT_TRUE(connectionStates(pool).empty());
    auto made = [](const std::string& target) {
        // The target is captured by value because the returned create function runs after this
        // call has ended, when a reference to the parameter would dangle.
        return [target] { return CreateResult{std::make_shared<testing::FakeDriver>(target, std::chrono::nanoseconds(0)), Error{}}; };
    };
    ASSERT_FALSE(pool.GetOrCreate("fake:b", made("b")).err);
    ASSERT_FALSE(pool.GetOrCreate("fake:a", made("a")).err);
    std::vector<std::string> ids;
    for (const auto& s : connectionStates(pool)) {
        ids.push_back(s.id);
        EXPECT_FALSE(s.connected) << s.id;  // the fake reports no link
        EXPECT_EQ(s.reconnects, 0u) << s.id;
    }
    // Sorted first, so the test does not rely on the order in which the pool lists its
    // connections.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"fake:a", "fake:b"}));
}

}  // namespace
}  // namespace tarnel::http
