// A scriptable driver for tests of the HTTP frame and the pool. The address
// says what Read answers; the connect target says how Connect behaves.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "core/connector.h"
#include "core/driver.h"

namespace tarnel::testing {

// Connect target (ip, device or url of the request):
//   "fail..."       Connect fails with "fake connect failed: <target>"
//   "hang..."       Connect sleeps for the request's timeout (2 s if none), then succeeds
//   anything else   Connect succeeds at once
// Read addresses:
//   "float:<x>", "int:<n>", "string:<s>", "bool:<true|false>", "nan", "inf",
//   "uint64max", "list", "map", "null",
//   "error:<text>"  fails with <text>
//   "sleep:<ms>"    sleeps, then answers int <ms>
//   "stats"         map of constructions, closes and writes of this driver's target
//   "last-write"    the value of the last successful Write, datatype = its %T name
// Write addresses: "error:<text>" fails; anything else stores the value.
class FakeDriver : public Driver {
public:
    FakeDriver(std::string target, std::chrono::nanoseconds connectDelay);
    Error Close() override;
    Error Connect() override;
    ReadResult Read(const std::string& address) override;
    Error Write(const std::string& address, const Value& value) override;

    std::atomic<int> closes{0};

private:
    std::string target;
    std::chrono::nanoseconds connectDelay;
    std::mutex mu;
    Value lastWrite;
    int writes = 0;
};

// The /connect row "fake": identifier "fake:<target>".
ConnectPlan fakeConnector(const ConnectReq& req, std::chrono::nanoseconds timeout);

// A protocol's real row with fakeConnector in place of its connector: its
// checks run, and what passes them builds a FakeDriver.
inline ConnectorRow faked(ConnectorRow row) {
    row.connect = fakeConnector;
    return row;
}

// How many FakeDrivers were constructed for a target since start.
int constructionsFor(const std::string& target);

}  // namespace tarnel::testing
