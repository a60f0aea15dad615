/*
 * Checks that the connection pool keeps one driver per identifier and runs the caller's create
 * function only when none is stored. A counting driver and counting create functions show how
 * often the pool closes and connects. The single-threaded tests follow an identifier through
 * creation, failure, lookup and removal. The later ones use threads to show that a slow connect
 * holds up only callers of its own identifier, and that these share its one result, be it a driver
 * or an error.
 */
#include "pool/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace tarnel {
namespace {

using namespace std::chrono_literals;

struct CountingDriver : Driver {
    std::atomic<int> closes{0};
    // Close always reports a failure, so the removal test also proves that the pool closes the
    // driver without passing that error on.
    Error Close() override {
        ++closes;
        return Error::failure("close failures are swallowed");
    }
    Error Connect() override { return {}; }
    ReadResult Read(const std::string&) override { return {Value{1}, "int", {}}; }
    Error Write(const std::string&, const Value&) override { return {}; }
};

// Builds a create function that hands out the same driver on every call. It shares ownership of
// the driver but holds only a plain pointer to the counter, which must outlive it.
CreateFunc creating(std::shared_ptr<CountingDriver> d, std::atomic<int>* calls = nullptr) {
    return [d, calls] {
        if (calls) ++*calls;
        return CreateResult{d, {}};
    };
}

TEST(ConnectionPool, SecondGetOrCreateReturnsFirstDriverWithoutCreating) {
    ConnectionPool pool;
    auto first = std::make_shared<CountingDriver>();
    std::atomic<int> calls{0};
    ASSERT_EQ(pool.GetOrCreate("id", creating(first, &calls)).driver, first);
    // The second create function would supply a different driver, so getting the first one back,
    // with the count still at 1, shows that it was not run.
    auto second = pool.GetOrCreate("id", creating(std::make_shared<CountingDriver>(), &calls));
    EXPECT_EQ(second.driver, first);
    EXPECT_EQ(calls, 1);
}

TEST(ConnectionPool, FailedCreateStoresNothingAndNextCallTriesAgain) {
    ConnectionPool pool;
    std::atomic<int> calls{0};
    auto failing = [&] {
        ++calls;
        return CreateResult{nullptr, Error::failure("dial tcp: refused")};
    };
    EXPECT_EQ(pool.GetOrCreate("id", failing).err.text(), "dial tcp: refused");
    EXPECT_EQ(pool.size(), 0u);
    // The failure is not remembered: the same identifier runs the create function again, hence the
    // count of 2.
    EXPECT_TRUE(pool.GetOrCreate("id", failing).err);
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(pool.Get("id").err);
}

TEST(ConnectionPool, CreateThatThrowsIsAnError) {
    ConnectionPool pool;
    // The return type is spelled out because the body only throws and would otherwise be deduced
    // as void. The pool must turn the exception into an error that carries its message.
    auto r = pool.GetOrCreate("id", []() -> CreateResult { throw std::runtime_error("bad settings"); });
    EXPECT_EQ(r.err.text(), "bad settings");
    EXPECT_EQ(pool.size(), 0u);
}

TEST(ConnectionPool, GetOfUnknownIdentifierNamesIt) {
    ConnectionPool pool;
    EXPECT_EQ(pool.Get("").err.text(), "connection '' not found or has been disconnected");
    EXPECT_EQ(pool.Get("modbus:tcp:h:502:1").err.text(),
              "connection 'modbus:tcp:h:502:1' not found or has been disconnected");
}

TEST(ConnectionPool, IdentifiersCompareByteForByte) {
    ConnectionPool pool;
    auto d = std::make_shared<CountingDriver>();
    pool.GetOrCreate("S7:x", creating(d));
    // Neither letter case nor a trailing blank is normalised, so callers must pass back exactly
    // the identifier they stored.
    EXPECT_TRUE(pool.Get("s7:x").err);
    EXPECT_TRUE(pool.Get("S7:x ").err);
    EXPECT_EQ(pool.Get("S7:x").driver, d);
}

TEST(ConnectionPool, RemoveClosesOnceAndForgets) {
    ConnectionPool pool;
    auto d = std::make_shared<CountingDriver>();
    pool.GetOrCreate("id", creating(d));
    // A false Error means success, although the driver's Close failed.
    EXPECT_FALSE(pool.Remove("id"));
    EXPECT_EQ(d->closes, 1);
    EXPECT_TRUE(pool.Get("id").err);
    // Removing an identifier that is already gone, or was never there, is no error and must not
    // close the driver again.
    EXPECT_FALSE(pool.Remove("id"));
    EXPECT_FALSE(pool.Remove("never-stored"));
    EXPECT_EQ(d->closes, 1);
}

TEST(ConnectionPool, SlowConnectDoesNotBlockOtherIdentifiers) {
    ConnectionPool pool;
    auto pooled = std::make_shared<CountingDriver>();
    pool.GetOrCreate("fast", creating(pooled));

    // Two promises fix the order without sleeping: "entered" tells the test that the create
    // function is running, and "release" keeps it there. A pool that held its lock during a
    // connect would hang this test instead of failing an expectation.
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> entered;
    auto slow = std::async(std::launch::async, [&] {
        return pool.GetOrCreate("slow", [&] {
            entered.set_value();
            released.wait();
            return CreateResult{std::make_shared<CountingDriver>(), {}};
        });
    });
    entered.get_future().wait();
    // The connect of "slow" is still in flight: the others go on.
    EXPECT_EQ(pool.Get("fast").driver, pooled);
    EXPECT_FALSE(pool.GetOrCreate("other", creating(std::make_shared<CountingDriver>())).err);
    EXPECT_FALSE(pool.Remove("other"));
    // A lookup does not wait for a connect in progress; the identifier is unknown until that
    // connect has succeeded.
    EXPECT_TRUE(pool.Get("slow").err);
    release.set_value();
    EXPECT_FALSE(slow.get().err);
    EXPECT_FALSE(pool.Get("slow").err);
}

TEST(ConnectionPool, ConcurrentConnectsForOneIdentifierShareOneDriver) {
    ConnectionPool pool;
    std::atomic<int> calls{0};
    auto slowCreate = [&] {
        ++calls;
        // The pause makes the eight calls likely to overlap. A thread that starts late finds the
        // stored driver, so the count is 1 either way.
        std::this_thread::sleep_for(100ms);
        return CreateResult{std::make_shared<CountingDriver>(), {}};
    };
    std::vector<std::future<PoolResult>> results;
    for (int i = 0; i < 8; ++i)
        results.push_back(std::async(std::launch::async, [&] { return pool.GetOrCreate("id", slowCreate); }));
    DriverPtr first;
    for (auto& r : results) {
        auto got = r.get();
        ASSERT_FALSE(got.err);
        if (!first) first = got.driver;
        EXPECT_EQ(got.driver, first);
    }
    EXPECT_EQ(calls, 1);
}

TEST(ConnectionPool, ConcurrentConnectsShareTheFailureAndDoNotStore) {
    ConnectionPool pool;
    std::atomic<int> calls{0};
    auto slowFail = [&] {
        ++calls;
        // Here the overlap is essential: nothing is stored after a failure, so a second caller
        // arriving after these 100 ms would connect again and raise the count to 2.
        std::this_thread::sleep_for(100ms);
        return CreateResult{nullptr, Error::failure("timed out")};
    };
    auto a = std::async(std::launch::async, [&] { return pool.GetOrCreate("id", slowFail); });
    auto b = std::async(std::launch::async, [&] { return pool.GetOrCreate("id", slowFail); });
    EXPECT_EQ(a.get().err.text(), "timed out");
    EXPECT_EQ(b.get().err.text(), "timed out");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(pool.size(), 0u);
    // Once the shared attempt is over, a new call starts a fresh one instead of repeating the old
    // error.
    pool.GetOrCreate("id", slowFail);
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace tarnel
