/*
 * Answers driver calls from scripts held in the strings themselves: the target decides how Connect
 * behaves, and the address decides what Read and Write do. fakeConnector picks the target and
 * returns a plan whose callback builds and connects the driver when it is run. Constructions are
 * counted per target in a process-wide map under countsMu, while closes, writes and the last value
 * belong to one driver object.
 */
#include "fake_driver.h"

#include <cmath>
#include <limits>
#include <map>
#include <thread>

#include "core/value_format.h"
#include "util/gofmt.h"

namespace tarnel::testing {
namespace {

std::mutex countsMu;
std::map<std::string, int> constructions;

// substr clamps to the length of s, so a text shorter than the prefix simply compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

int constructionsFor(const std::string& target) {
    std::lock_guard lock(countsMu);
    // Asking for an unknown target adds it with a count of 0, so even this lookup changes the map
    // and needs the lock.
    return constructions[target];
}

FakeDriver::FakeDriver(std::string t, std::chrono::nanoseconds delay) : target(std::move(t)), connectDelay(delay) {
    std::lock_guard lock(countsMu);
    ++constructions[target];
}

Error FakeDriver::Close() {
    ++closes;
    return {};
}

Error FakeDriver::Connect() {
    if (startsWith(target, "fail")) return Error::failure("fake connect failed: " + target);
    if (startsWith(target, "hang")) std::this_thread::sleep_for(connectDelay);
    return {};
}

ReadResult FakeDriver::Read(const std::string& address) {
    const auto colon = address.find(':');
    // Only the first colon splits, so "string:a:b" yields "a:b". Without a colon the whole address
    // is the kind.
    const std::string kind = address.substr(0, colon);
    const std::string arg = colon == std::string::npos ? "" : address.substr(colon + 1);
    if (kind == "float") return {Value{std::stod(arg)}, "float", {}};
    if (kind == "int") return {Value{static_cast<std::int64_t>(std::stoll(arg))}, "int", {}};
    if (kind == "string") return {Value{arg}, "string", {}};
    if (kind == "bool") return {Value{arg == "true"}, "boolean", {}};
    if (kind == "nan") return {Value{std::numeric_limits<double>::quiet_NaN()}, "float", {}};
    if (kind == "inf") return {Value{std::numeric_limits<double>::infinity()}, "float", {}};
    if (kind == "uint64max") return {Value{std::numeric_limits<std::uint64_t>::max()}, "int", {}};
    if (kind == "list") return {Value{ValueList{Value{1}, Value{2.5}, Value{true}}}, "dataset", {}};
    if (kind == "map") return {Value{ValueMap{{"b", Value{1}}, {"a", Value{"x"}}}}, "dataset", {}};
    if (kind == "null") return {Value{}, "null", {}};
    if (kind == "error") return {Value{}, "", Error::failure(arg)};
    if (kind == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(arg)));
        return {Value{static_cast<std::int64_t>(std::stoll(arg))}, "int", {}};
    }
    // Taken after the sleep branch, so a sleeping Read holds up no other call. constructionsFor
    // takes countsMu while mu is held; keep that order.
    std::lock_guard lock(mu);
    if (kind == "stats") {
        return {Value{ValueMap{{"constructions", Value{constructionsFor(target)}},
                               {"closes", Value{closes.load()}},
                               {"writes", Value{writes}}}},
                "dataset",
                {}};
    }
    if (kind == "last-write") return {lastWrite, gofmt::typeName(lastWrite), {}};
    return {Value{}, "", Error::failure("fake: unknown address " + gofmt::quote(address))};
}

Error FakeDriver::Write(const std::string& address, const Value& value) {
    // Returns before the lock, so a refused write changes neither lastWrite nor the count.
    if (startsWith(address, "error:")) return Error::failure(address.substr(6));
    std::lock_guard lock(mu);
    lastWrite = value;
    ++writes;
    return {};
}

ConnectPlan fakeConnector(const ConnectReq& req, std::chrono::nanoseconds timeout) {
    std::string target = !req.IP.empty() ? req.IP : !req.Device.empty() ? req.Device : req.URL;
    const auto delay = timeout.count() > 0 ? timeout : std::chrono::nanoseconds(std::chrono::seconds(2));
    // Target and delay are captured by value, so the callback does not depend on req. A failed
    // Connect still leaves its construction counted.
    return ConnectPlan{"fake:" + target, [target, delay]() -> CreateResult {
                           auto d = std::make_shared<FakeDriver>(target, delay);
                           if (auto err = d->Connect()) return {nullptr, err};
                           return {d, {}};
                       }};
}

}  // namespace tarnel::testing
