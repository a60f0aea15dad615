/*
 * Tests loadEdgeConfig by writing small TOML files into a scratch directory, loading them, and
 * comparing either the resulting EdgeConfig or the error text. Many cases start from one valid
 * 18-line base text, edit it by line number and hand it to the fixture's load(), which fills in
 * the directory and writes edge.toml before it calls the loader. The line numbers of the base text
 * are therefore shared by the whole file: the edit positions in the tables and the lines named in
 * the expected errors both depend on them, so a line added or removed there means going through
 * the cases again.
 */
#include "edge/config/load_config.h"

#include "settings_files.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace tarnel::edge {
namespace {

using namespace std::chrono_literals;

// A small valid file; the error cases below edit it by line number.
constexpr const char* kBase =
    "[gateway]\n"                          // 1
    "url = \"http://127.0.0.1:9600\"\n"    // 2
    "\n"                                   // 3
    "[mqtt]\n"                             // 4
    "url = \"mqtt://127.0.0.1:1883\"\n"    // 5
    "\n"                                   // 6
    "[sparkplug]\n"                        // 7
    "group_id = \"G\"\n"                   // 8
    "edge_node_id = \"E\"\n"               // 9
    "\n"                                   // 10
    "[[device]]\n"                         // 11
    "device_id = \"D\"\n"                  // 12
    "interval = \"1s\"\n"                  // 13
    "connect = { protocol = \"modbus\" }\n"  // 14
    "\n"                                   // 15
    "[[device.metric]]\n"                  // 16
    "name = \"M\"\n"                       // 17
    "address = \"hr:0\"\n";                // 18

// Replaces `count` lines of text starting at line `first` (1-based) with
// `insert` (no trailing newline needed; empty inserts nothing).
std::string editLines(const std::string& text, int first, int count, const std::string& insert) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // first may be one past the last line: for kBase, first 19 with count 0 points at end() and
    // the insert is appended. The range first to first + count - 1 must stay inside the text, or
    // the iterators leave the vector.
    const auto at = lines.begin() + (first - 1);
    lines.erase(at, at + count);
    std::vector<std::string> added;
    if (!insert.empty()) {
        std::istringstream ins(insert);
        for (std::string line; std::getline(ins, line);) added.push_back(line);
    }
    // The position is computed again because erase() invalidates iterators at and after the erased
    // place, which includes at.
    lines.insert(lines.begin() + (first - 1), added.begin(), added.end());
    std::string out;
    // Every line gets its newline back, so the result ends with one even when the insert did not,
    // and text appended later starts on a line of its own.
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

// Works on its own copy of text. from must not be empty, since an empty string is found at every
// position and the loop would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    // The search goes on after the inserted text, so a replacement that itself contains from is
    // not replaced again and cannot keep the loop running.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Gives each test its own scratch directory with the files the settings may name, and a load()
// that goes through a real file on disk. GoogleTest builds a new fixture object for each TEST_F,
// so files written by one test are not carried in dir_ to the next.
class LoadEdgeConfig : public ::testing::Test {
protected:
    void SetUp() override {
        // The trailing space, tab, carriage return and newlines must all be gone from the loaded
        // token, which is expected to be just "s3cret-token".
        dir_.write("token", "s3cret-token \t\r\n\n");
        // Holds white space alone, so after trimming nothing is left and the loader must report
        // the file as empty.
        dir_.write("blank", " \n\t\n");
        // The line break in the middle survives trimming at the end, which is what makes the
        // loader refuse this file as a token.
        dir_.write("two-lines", "first-part\nsecond-part\n");
        // Shows that a space inside the password is kept while the final newline is dropped.
        dir_.write("password", "pass word\n");
        // The three .pem files hold no real PEM data, yet the settings that name them must load.
        // The loader is thus expected to check that it can read them, not to parse certificates.
        dir_.write("ca.pem", "ca\n");
        dir_.write("cert.pem", "cert\n");
        dir_.write("key.pem", "key\n");
        // A directory where a file is expected, for the "is a directory" errors.
        std::filesystem::create_directory(dir_.path() / "folder");
    }

    // Loads text (with @DIR@ standing for the scratch directory) from a file.
    std::optional<EdgeConfig> load(const std::string& text, std::string& error) {
        // Writes the same edge.toml on each call, so one test can load many texts in turn. @DIR@
        // is filled in here rather than in the tables, because the scratch path is only known at
        // run time.
        const std::string path = dir_.write("edge.toml", replaceAll(text, "@DIR@", dir()));
        return loadEdgeConfig(path, error);
    }

    std::string dir() const { return dir_.path().string(); }
    // The prefix of the errors expected from load(). The file name must stay the same as the one
    // written there, or the prefix comparisons fail.
    std::string settingsPath() const { return (dir_.path() / "edge.toml").string(); }

    test::ScratchDir dir_;
};

// Pins down what the loader fills in when only the required keys are written. A changed default
// shows up here.
TEST_F(LoadEdgeConfig, TheSmallFileLoadsWithDefaults) {
    std::string error;
    const auto config = load(kBase, error);
    // ASSERT rather than EXPECT, since the checks below dereference config and an empty optional
    // must not be dereferenced.
    ASSERT_TRUE(config.has_value()) << error;
    EXPECT_EQ(config->gateway.url, "http://127.0.0.1:9600");
    EXPECT_EQ(config->gateway.token, "");
    EXPECT_EQ(config->gateway.caFile, "");
    EXPECT_EQ(config->mqtt.url, "mqtt://127.0.0.1:1883");
    EXPECT_EQ(config->mqtt.host, "127.0.0.1");
    EXPECT_EQ(config->mqtt.port, 1883);
    EXPECT_FALSE(config->mqtt.tls);
    // The MQTT version defaults to 4, the same value the setting "3.1.1" gives; "5" gives 5.
    EXPECT_EQ(config->mqtt.version, 4);
    // Without client_id the loader joins group_id and edge_node_id with a hyphen, here "G" and
    // "E".
    EXPECT_EQ(config->mqtt.clientId, "G-E");
    EXPECT_EQ(config->mqtt.username, "");
    EXPECT_EQ(config->mqtt.password, "");
    EXPECT_EQ(config->mqtt.keepalive, 30s);
    EXPECT_EQ(config->sparkplug.primaryHostId, "");
    // 16 MiB, that is 16777216 bytes.
    EXPECT_EQ(config->sparkplug.storeAndForwardBytes, 16u << 20);
    EXPECT_EQ(config->sparkplug.stateFile, "");
    ASSERT_EQ(config->devices.size(), 1u);
    // The connect table is handed on as JSON text rather than as separate fields, so
    // protocol-specific keys need no field in DeviceSettings.
    EXPECT_EQ(config->devices[0].connectBody, R"({"protocol":"modbus"})");
    ASSERT_EQ(config->devices[0].metrics.size(), 1u);
    const MetricSettings& m = config->devices[0].metrics[0];
    EXPECT_EQ(m.name, "M");
    EXPECT_EQ(m.address, "hr:0");
    // An absent type or deadband stays an empty optional. That keeps "not given" apart from a
    // written deadband of 0, which has a case of its own further down.
    EXPECT_FALSE(m.datatype.has_value());
    EXPECT_FALSE(m.deadband.has_value());
    EXPECT_FALSE(m.writable);
}

// Sets the keys to values other than their defaults where it can, so a key that is read but stored
// in the wrong field, or not stored at all, shows up. The two devices also cover both ways to
// write connect: as an inline table and under its own [device.connect] header.
TEST_F(LoadEdgeConfig, EveryKeyReachesItsField) {
    const std::string text = R"([gateway]
url = "HTTPS://[::1]:9443/"
token_file = "@DIR@/token"
ca_file = "@DIR@/ca.pem"

[mqtt]
url = "mqtts://broker.example"
version = "5"
client_id = "edge-client-7"
username = "edge"
password_file = "@DIR@/password"
ca_file = "@DIR@/ca.pem"
cert_file = "@DIR@/cert.pem"
key_file = "@DIR@/key.pem"
keepalive = "1m30s"

[sparkplug]
group_id = "Plant 1 ✓"
edge_node_id = "Line-1"
primary_host_id = "SCADA"
store_and_forward = 0
state_file = "/nonexistent/dir/state"

[[device]]
device_id = "Press1"
interval = "250ms"
connect = { protocol = "modbus", ip = "10.0.0.5", port = 502, slave_id = 1 }

[[device.metric]]
name = "Temperature"
address = "hr-float:0"
type = "float"
deadband = 0.25
writable = true

[[device.metric]]
name = "Line/Count"
address = "hr:4"
type = "UINT32"
deadband = 3

[[device]]
device_id = "Plc2"
interval = "1.5s"

[device.connect]
protocol = "s7"
ip = "10.0.0.6"
rack = 0
slot = 1
tags = ["a", "b\"c"]
timing = { timeout_ms = 2500, retry = 1.5 }

[[device.metric]]
name = "DB1.Speed"
address = "DB1,REAL0"
writable = false
)";
    std::string error;
    const auto config = load(text, error);
    ASSERT_TRUE(config.has_value()) << error;

    // The URL is stored in its normalized form: HTTPS becomes lower case and the trailing slash
    // goes, while the brackets and the given port stay.
    EXPECT_EQ(config->gateway.url, "https://[::1]:9443");
    EXPECT_EQ(config->gateway.token, "s3cret-token");
    EXPECT_EQ(config->gateway.caFile, dir() + "/ca.pem");

    // The file names no port, so the mqtts default of 8883 is written into the stored URL as well
    // as into the port field.
    EXPECT_EQ(config->mqtt.url, "mqtts://broker.example:8883");
    EXPECT_EQ(config->mqtt.host, "broker.example");
    EXPECT_EQ(config->mqtt.port, 8883);
    // No key sets tls; it follows from the mqtts scheme.
    EXPECT_TRUE(config->mqtt.tls);
    EXPECT_EQ(config->mqtt.version, 5);
    EXPECT_EQ(config->mqtt.clientId, "edge-client-7");
    EXPECT_EQ(config->mqtt.username, "edge");
    EXPECT_EQ(config->mqtt.password, "pass word");
    EXPECT_EQ(config->mqtt.caFile, dir() + "/ca.pem");
    EXPECT_EQ(config->mqtt.certFile, dir() + "/cert.pem");
    EXPECT_EQ(config->mqtt.keyFile, dir() + "/key.pem");
    // "1m30s" adds up its parts: 60 + 30 = 90 seconds.
    EXPECT_EQ(config->mqtt.keepalive, 90s);

    EXPECT_EQ(config->sparkplug.groupId, "Plant 1 ✓");
    EXPECT_EQ(config->sparkplug.edgeNodeId, "Line-1");
    EXPECT_EQ(config->sparkplug.primaryHostId, "SCADA");
    // A written 0 must be kept as 0 and not be taken for a missing value, which would bring back
    // the 16 MiB default.
    EXPECT_EQ(config->sparkplug.storeAndForwardBytes, 0u);
    // The directory does not exist and the file still loads: unlike the token, password and
    // certificate files, state_file need not exist when the settings are read.
    EXPECT_EQ(config->sparkplug.stateFile, "/nonexistent/dir/state");

    ASSERT_EQ(config->devices.size(), 2u);
    const DeviceSettings& press = config->devices[0];
    EXPECT_EQ(press.deviceId, "Press1");
    EXPECT_EQ(press.interval, 250ms);
    // The JSON keys come out in alphabetical order, not in the order of the file, where protocol
    // is written first. Numbers stay numbers and are not quoted.
    EXPECT_EQ(press.connectBody, R"({"ip":"10.0.0.5","port":502,"protocol":"modbus","slave_id":1})");
    ASSERT_EQ(press.metrics.size(), 2u);
    EXPECT_EQ(press.metrics[0].name, "Temperature");
    EXPECT_EQ(press.metrics[0].address, "hr-float:0");
    // Type names are matched without regard to case: "float" gives 9 here and "UINT32" gives 7 for
    // the next metric.
    EXPECT_EQ(press.metrics[0].datatype, 9u);
    EXPECT_EQ(press.metrics[0].deadband, 0.25);
    EXPECT_TRUE(press.metrics[0].writable);
    EXPECT_EQ(press.metrics[1].name, "Line/Count");
    EXPECT_EQ(press.metrics[1].address, "hr:4");
    EXPECT_EQ(press.metrics[1].datatype, 7u);
    // The file has the integer 3. A deadband may be written as an integer or a float and is stored
    // as a floating-point number either way.
    EXPECT_EQ(press.metrics[1].deadband, 3.0);
    // The second metric leaves writable out, and it must not pick up the true of the metric before
    // it.
    EXPECT_FALSE(press.metrics[1].writable);

    const DeviceSettings& plc = config->devices[1];
    EXPECT_EQ(plc.deviceId, "Plc2");
    // A duration may have a fraction as long as it comes to whole milliseconds: 1.5 s is 1500 ms.
    EXPECT_EQ(plc.interval, 1500ms);
    // Arrays and nested tables are carried over too. The keys inside timing are sorted like the
    // outer ones, so retry comes before timeout_ms, and the quote inside "b\"c" is escaped again
    // for JSON.
    EXPECT_EQ(plc.connectBody, R"({"ip":"10.0.0.6","protocol":"s7","rack":0,"slot":1,"tags":["a","b\"c"],)"
                               R"("timing":{"retry":1.5,"timeout_ms":2500}})");
    ASSERT_EQ(plc.metrics.size(), 1u);
    EXPECT_EQ(plc.metrics[0].name, "DB1.Speed");
    EXPECT_FALSE(plc.metrics[0].datatype.has_value());
    EXPECT_FALSE(plc.metrics[0].deadband.has_value());
    EXPECT_FALSE(plc.metrics[0].writable);
}

// Covers other accepted spellings and the edges of the allowed ranges. Each case changes the base
// text in one place and checks the one field that should follow.
TEST_F(LoadEdgeConfig, SizesAndOtherFormsOfTheSameKeys) {
    struct Case {
        // The arguments for editLines: count 0 inserts before line first, and count 1 replaces
        // that line.
        int first, count;
        std::string insert;
        std::function<void(const EdgeConfig&)> check;
    };
    const Case cases[] = {
        {10, 0, "store_and_forward = \"512KiB\"",
         [](const EdgeConfig& c) { EXPECT_EQ(c.sparkplug.storeAndForwardBytes, 512u << 10); }},
        {10, 0, "store_and_forward = \"0\"", [](const EdgeConfig& c) { EXPECT_EQ(c.sparkplug.storeAndForwardBytes, 0u); }},
        {10, 0, "store_and_forward = 1000", [](const EdgeConfig& c) { EXPECT_EQ(c.sparkplug.storeAndForwardBytes, 1000u); }},
        {10, 0, "store_and_forward = \"4GiB\"",
         [](const EdgeConfig& c) { EXPECT_EQ(c.sparkplug.storeAndForwardBytes, std::size_t{4} << 30); }},
        {10, 0, "store_and_forward = \"2GB\"",
         [](const EdgeConfig& c) { EXPECT_EQ(c.sparkplug.storeAndForwardBytes, 2000000000u); }},
        {6, 0, "keepalive = \"5s\"", [](const EdgeConfig& c) { EXPECT_EQ(c.mqtt.keepalive, 5s); }},
        {6, 0, "keepalive = \"18h12m15s\"", [](const EdgeConfig& c) { EXPECT_EQ(c.mqtt.keepalive, 65535s); }},
        {6, 0, "version = \"3.1.1\"", [](const EdgeConfig& c) { EXPECT_EQ(c.mqtt.version, 4); }},
        // MQTT 5 allows a password without a user name.
        {6, 0, "version = \"5\"\npassword_file = \"@DIR@/password\"",
         [](const EdgeConfig& c) { EXPECT_EQ(c.mqtt.password, "pass word"); }},
        {5, 1, "url = \"mqtt://[::1]\"", [](const EdgeConfig& c) {
             EXPECT_EQ(c.mqtt.host, "::1");
             EXPECT_EQ(c.mqtt.port, 1883);
             EXPECT_EQ(c.mqtt.url, "mqtt://[::1]:1883");
         }},
        {2, 1, "url = \"http://gw.local\"", [](const EdgeConfig& c) { EXPECT_EQ(c.gateway.url, "http://gw.local:80"); }},
        {13, 1, "interval = \"10ms\"", [](const EdgeConfig& c) { EXPECT_EQ(c.devices[0].interval, 10ms); }},
        {13, 1, "interval = \"24h\"", [](const EdgeConfig& c) { EXPECT_EQ(c.devices[0].interval, 24h); }},
        {13, 1, "interval = \"1500000us\"", [](const EdgeConfig& c) { EXPECT_EQ(c.devices[0].interval, 1500ms); }},
        {19, 0, "deadband = 0", [](const EdgeConfig& c) { EXPECT_EQ(c.devices[0].metrics[0].deadband, 0.0); }},
        {19, 0, "type = \"dataset\"", [](const EdgeConfig& c) { EXPECT_EQ(c.devices[0].metrics[0].datatype, 16u); }},
        {1, 0, "# a comment before everything", [](const EdgeConfig& c) { EXPECT_EQ(c.sparkplug.groupId, "G"); }},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto config = load(editLines(kBase, c.first, c.count, c.insert), error);
        // Stops the whole test at the first case that does not load, because the check below
        // receives *config.
        ASSERT_TRUE(config.has_value()) << c.insert << ": " << error;
        c.check(*config);
    }
}

// One faulty edit of the base text and the start of the error it must cause. Lines in expected
// count from the edited text, so a fault on the second line of an insert at 6 is reported at 7.
struct ErrorCase {
    int first, count;      // lines of kBase replaced
    std::string insert;    // by these
    std::string expected;  // substring of the error after "<path>"
};

TEST_F(LoadEdgeConfig, RefusesEachFaultAtItsLine) {
    const ErrorCase cases[] = {
        // TOML syntax, as toml++ words it.
        {2, 1, "url = \"http://127.0.0.1:9600", ":2: Error while parsing string"},
        {3, 0, "url = \"http://other\"", ":3: "},
        {14, 1, "connect = { protocol = \"modbus\"", ":14: "},
        // Unknown keys and tables.
        {3, 0, "urll = \"x\"", ":3: unknown key gateway.urll ([gateway] holds url, token_file, ca_file)"},
        {1, 0, "foo = 1", ":1: unknown key foo (the file holds gateway, mqtt, sparkplug, device)"},
        {10, 0, "[sparkplug.extra]\nx = 1", ":10: unknown table [sparkplug.extra]"},
        {19, 0, "[extra]", ":19: unknown table [extra]"},
        {6, 0, "keep_alive = \"30s\"", ":6: unknown key mqtt.keep_alive"},
        {14, 0, "intervall = \"1s\"", ":14: unknown key device.intervall"},
        {19, 0, "writeable = true", ":19: unknown key device.metric.writeable"},
        {19, 0, "[[device.metrics]]\nname = \"x\"", ":19: unknown table [device.metrics]"},
        // Missing keys: the line of their table's header.
        {2, 1, "", ":1: missing gateway.url"},
        {5, 1, "", ":4: missing mqtt.url"},
        {8, 1, "", ":7: missing sparkplug.group_id"},
        {9, 1, "", ":7: missing sparkplug.edge_node_id"},
        {12, 1, "", ":11: missing device.device_id"},
        {13, 1, "", ":11: missing device.interval"},
        {14, 1, "", ":11: missing device.connect"},
        {17, 1, "", ":16: missing device.metric.name"},
        {18, 1, "", ":16: missing device.metric.address"},
        {14, 1, "connect = { ip = \"10.0.0.5\" }", ":14: missing device.connect.protocol"},
        {1, 3, "", ":1: missing table [gateway]"},
        {4, 3, "", ":1: missing table [mqtt]"},
        {7, 4, "", ":1: missing table [sparkplug]"},
        {16, 3, "", ":11: device \"D\" has no metric"},
        {16, 3, "metric = []", ":16: device \"D\" has no metric"},
        // Values of the wrong type.
        {2, 1, "url = 9600", ":2: gateway.url must be a string such as \"http://127.0.0.1:9600\""},
        {5, 1, "url = [\"mqtt://a\"]", ":5: mqtt.url must be a string such as \"mqtt://127.0.0.1:1883\""},
        {6, 0, "keepalive = 30", ":6: mqtt.keepalive must be a string such as \"30s\""},
        {6, 0, "version = 5", ":6: mqtt.version must be the string \"3.1.1\" or \"5\""},
        {6, 0, "client_id = 7", ":6: mqtt.client_id must be a string"},
        {6, 0, "username = true", ":6: mqtt.username must be a string"},
        {3, 0, "token_file = 1", ":3: gateway.token_file must be a string naming a file"},
        {8, 1, "group_id = 1", ":8: sparkplug.group_id must be a string"},
        {10, 0, "store_and_forward = true", ":10: sparkplug.store_and_forward must be a size such as \"16MiB\""},
        {10, 0, "store_and_forward = 1.5", ":10: sparkplug.store_and_forward must be a size"},
        {10, 0, "state_file = 1", ":10: sparkplug.state_file must be a string naming a file"},
        {12, 1, "device_id = 1", ":12: device.device_id must be a string"},
        {13, 1, "interval = 1000", ":13: device.interval must be a string such as \"1s\""},
        {14, 1, "connect = \"modbus\"", ":14: device.connect must be a table"},
        {14, 1, "connect = { protocol = 1 }", ":14: device.connect.protocol must be a string such as \"modbus\""},
        {17, 1, "name = [\"M\"]", ":17: device.metric.name must be a string"},
        {18, 1, "address = 40001", ":18: device.metric.address must be a string"},
        {19, 0, "type = 9", ":19: device.metric.type must be a string such as \"Float\""},
        {19, 0, "deadband = \"0.1\"", ":19: device.metric.deadband must be a number of 0 or more"},
        {19, 0, "writable = \"yes\"", ":19: device.metric.writable must be true or false"},
        {19, 0, "writable = 1", ":19: device.metric.writable must be true or false"},
        {1, 3, "gateway = \"http://127.0.0.1:9600\"", ":1: gateway must be a table [gateway]"},
        {11, 1, "[device]", ":11: device must be an array of tables, written [[device]]"},
        {16, 1, "[device.metric]", ":16: device.metric must be an array of tables, written [[device.metric]]"},
        // Endpoint URLs.
        {2, 1, "url = \"ftp://127.0.0.1\"", ":2: gateway.url \"ftp://127.0.0.1\" has the scheme \"ftp\"; use http:// or https://"},
        {2, 1, "url = \"http://127.0.0.1:9600/api\"", ":2: gateway.url \"http://127.0.0.1:9600/api\" must not have a path"},
        {2, 1, "url = \"http://admin:pw@127.0.0.1\"", ":2: gateway.url \"http://admin:pw@127.0.0.1\" must not hold a user name"},
        {2, 1, "url = \"127.0.0.1:9600\"", ":2: gateway.url \"127.0.0.1:9600\" must start with http:// or https://"},
        {2, 1, "url = \"http://:9600\"", ":2: gateway.url \"http://:9600\" has no host"},
        {5, 1, "url = \"http://127.0.0.1:1883\"", ":5: mqtt.url \"http://127.0.0.1:1883\" has the scheme \"http\"; use mqtt:// or mqtts://"},
        {5, 1, "url = \"mqtt://127.0.0.1:99999\"", ":5: mqtt.url \"mqtt://127.0.0.1:99999\" has the port \"99999\""},
        {5, 1, "url = \"mqtt://[::1\"", ":5: mqtt.url \"mqtt://[::1\" has an IPv6 address without its closing ]"},
        // MQTT settings.
        {6, 0, "version = \"3.1\"", ":6: mqtt.version \"3.1\" is not supported; use \"3.1.1\" or \"5\""},
        {6, 0, "version = \"5.0\"", ":6: mqtt.version \"5.0\" is not supported"},
        {6, 0, "keepalive = \"4s\"", ":6: mqtt.keepalive must be whole seconds from 5s to 65535s"},
        {6, 0, "keepalive = \"65536s\"", ":6: mqtt.keepalive must be whole seconds from 5s to 65535s"},
        {6, 0, "keepalive = \"30.5s\"", ":6: mqtt.keepalive must be whole seconds"},
        {6, 0, "keepalive = \"-30s\"", ":6: mqtt.keepalive must be whole seconds"},
        {6, 0, "keepalive = \"30\"", ":6: mqtt.keepalive: \"30\" is not a duration (a unit is missing)"},
        {6, 0, "keepalive = \"30 s\"", ":6: mqtt.keepalive: \"30 s\" is not a duration"},
        {6, 0, "client_id = \"\"", ":6: mqtt.client_id must not be empty"},
        {6, 0, "client_id = \"a\\u0000b\"", ":6: mqtt.client_id must not hold a NUL character"},
        {6, 0, "client_id = \"" + std::string(65536, 'c') + "\"", ":6: mqtt.client_id is 65536 bytes long; at most 65535"},
        {8, 2, "group_id = \"" + std::string(40000, 'g') + "\"\nedge_node_id = \"" + std::string(30000, 'e') + "\"",
         ":4: the default mqtt.client_id (group_id-edge_node_id) is longer than 65535 bytes"},
        {6, 0, "username = \"\"", ":6: mqtt.username must not be empty"},
        {6, 0, "password_file = \"@DIR@/password\"", ":6: mqtt.password_file needs mqtt.username with MQTT 3.1.1"},
        {6, 0, "username = \"u\"\npassword_file = \"@DIR@/missing\"",
         ":7: mqtt.password_file @DIR@/missing: No such file or directory"},
        {6, 0, "username = \"u\"\npassword_file = \"@DIR@/blank\"", ":7: mqtt.password_file @DIR@/blank is empty"},
        {6, 0, "ca_file = \"@DIR@/ca.pem\"", ":6: mqtt.ca_file is only used with an mqtts:// mqtt.url"},
        {6, 0, "cert_file = \"@DIR@/cert.pem\"\nkey_file = \"@DIR@/key.pem\"", ":6: mqtt.cert_file is only used with an mqtts://"},
        {5, 1, "url = \"mqtts://h\"\nca_file = \"@DIR@/missing.pem\"", ":6: mqtt.ca_file @DIR@/missing.pem: No such file or directory"},
        {5, 1, "url = \"mqtts://h\"\ncert_file = \"@DIR@/cert.pem\"",
         ":6: mqtt.cert_file and mqtt.key_file go together; mqtt.cert_file is given without the other"},
        {5, 1, "url = \"mqtts://h\"\nkey_file = \"@DIR@/key.pem\"",
         ":6: mqtt.cert_file and mqtt.key_file go together; mqtt.key_file is given without the other"},
        {5, 1, "url = \"mqtts://h\"\ncert_file = \"@DIR@/cert.pem\"\nkey_file = \"@DIR@/folder\"",
         ":7: mqtt.key_file @DIR@/folder: is a directory"},
        {5, 1, "url = \"mqtts://h\"\nca_file = \"\"", ":6: mqtt.ca_file must not be empty"},
        // Gateway files.
        {3, 0, "token_file = \"@DIR@/missing\"", ":3: gateway.token_file @DIR@/missing: No such file or directory"},
        {3, 0, "token_file = \"@DIR@/folder\"", ":3: gateway.token_file @DIR@/folder: is a directory"},
        {3, 0, "token_file = \"@DIR@/blank\"", ":3: gateway.token_file @DIR@/blank is empty"},
        {3, 0, "token_file = \"@DIR@/two-lines\"", ":3: gateway.token_file @DIR@/two-lines holds a line break"},
        {3, 0, "token_file = \"\"", ":3: gateway.token_file must not be empty"},
        {3, 0, "ca_file = \"@DIR@/ca.pem\"", ":3: gateway.ca_file is only used with an https:// gateway.url"},
        {2, 1, "url = \"https://127.0.0.1\"\nca_file = \"@DIR@/missing.pem\"",
         ":3: gateway.ca_file @DIR@/missing.pem: No such file or directory"},
        // Sparkplug ids.
        {8, 1, "group_id = \"\"", ":8: sparkplug.group_id must not be empty"},
        {8, 1, "group_id = \"Plant/1\"", ":8: sparkplug.group_id \"Plant/1\" must not hold '/', '+', '#'"},
        {9, 1, "edge_node_id = \"Line+1\"", ":9: sparkplug.edge_node_id \"Line+1\" must not hold"},
        {10, 0, "primary_host_id = \"#\"", ":10: sparkplug.primary_host_id \"#\" must not hold"},
        {10, 0, "primary_host_id = \"\"", ":10: sparkplug.primary_host_id must not be empty"},
        {12, 1, "device_id = \"Press/1\"", ":12: device.device_id \"Press/1\" must not hold"},
        {12, 1, "device_id = \"a\\u0000b\"", ":12: device.device_id"},
        {12, 1, "device_id = \"\"", ":12: device.device_id must not be empty"},
        // Store and forward, state file.
        {10, 0, "store_and_forward = \"5GiB\"", ":10: sparkplug.store_and_forward must be at most 4GiB"},
        {10, 0, "store_and_forward = 4294967297", ":10: sparkplug.store_and_forward must be at most 4GiB"},
        {10, 0, "store_and_forward = -1", ":10: sparkplug.store_and_forward must not be negative"},
        {10, 0, "store_and_forward = \"16 MiB\"", ":10: sparkplug.store_and_forward: \"16 MiB\" is not a size"},
        {10, 0, "store_and_forward = \"1.5MiB\"", ":10: sparkplug.store_and_forward: \"1.5MiB\" is not a size"},
        {10, 0, "state_file = \"\"", ":10: sparkplug.state_file must not be empty"},
        // Devices.
        {13, 1, "interval = \"9ms\"", ":13: device.interval must be whole milliseconds from 10ms to 24h"},
        {13, 1, "interval = \"24h1ms\"", ":13: device.interval must be whole milliseconds from 10ms to 24h"},
        {13, 1, "interval = \"10.5ms\"", ":13: device.interval must be whole milliseconds"},
        {13, 1, "interval = \"1500us\"", ":13: device.interval must be whole milliseconds"},
        {13, 1, "interval = \"-1s\"", ":13: device.interval must be whole milliseconds"},
        {13, 1, "interval = \"1\"", ":13: device.interval: \"1\" is not a duration (a unit is missing)"},
        {14, 1, "connect = { protocol = \"\" }", ":14: device.connect.protocol must not be empty"},
        {14, 1, "connect = { protocol = \"modbus\", since = 2024-01-01 }", ":14: device.connect.since is a date or time"},
        {14, 1, "\n[device.connect]\nprotocol = \"modbus\"\nport = inf", ":17: device.connect.port must be a finite number"},
        {19, 0, "[[device]]\ndevice_id = \"D\"\ninterval = \"1s\"\nconnect = { protocol = \"s7\" }\n"
                "[[device.metric]]\nname = \"M\"\naddress = \"x\"",
         ":20: device.device_id \"D\" is already used on line 12"},
        // Metrics.
        {19, 0, "[[device.metric]]\nname = \"M\"\naddress = \"hr:1\"",
         ":20: device.metric.name \"M\" is already used on line 17 in device \"D\""},
        {17, 1, "name = \"\"", ":17: device.metric.name must not be empty"},
        {18, 1, "address = \"\"", ":18: device.metric.address must not be empty"},
        {19, 0, "type = \"Float32\"", ":19: device.metric.type \"Float32\" is not a Sparkplug type; use one of Int8, Int16"},
        {19, 0, "type = \"\"", ":19: device.metric.type \"\" is not a Sparkplug type"},
        {19, 0, "deadband = -0.5", ":19: device.metric.deadband must be a number of 0 or more"},
        {19, 0, "deadband = -1", ":19: device.metric.deadband must be a number of 0 or more"},
        {19, 0, "deadband = nan", ":19: device.metric.deadband must be a number of 0 or more"},
        {19, 0, "deadband = inf", ":19: device.metric.deadband must be a number of 0 or more"},
        {19, 0, "deadband = true", ":19: device.metric.deadband must be a number of 0 or more"},
    };
    for (const ErrorCase& c : cases) {
        // Declared inside the loop, so a message left by one case cannot satisfy the next.
        std::string error;
        const std::string text = editLines(kBase, c.first, c.count, c.insert);
        const auto config = load(text, error);
        // Some inserts are tens of thousands of bytes long; the failure output shows the first 200
        // bytes of those.
        const std::string shown = c.insert.size() > 200 ? c.insert.substr(0, 200) + "…" : c.insert;
        // EXPECT lets the loop go on, so one run lists every failing case.
        EXPECT_FALSE(config.has_value()) << "lines " << c.first << "+" << c.count << ": " << shown;
        // load() fills in @DIR@ in the settings text only, so the expected message needs the same
        // replacement here to match a path that the error quotes.
        const std::string expected = settingsPath() + replaceAll(c.expected, "@DIR@", dir());
        // rfind with position 0 can match only at the very start, which makes this a prefix test.
        // The path, the line and the opening words must agree, while the rest of the message, such
        // as the full list of Sparkplug types, may change.
        EXPECT_EQ(error.rfind(expected, 0), 0u)
            << "lines " << c.first << "+" << c.count << ": " << shown << "\n  got:  " << error.substr(0, 300)
            << "\n  want: " << expected.substr(0, 300);
    }
}

TEST_F(LoadEdgeConfig, RefusesFilesWithoutDevices) {
    const std::string head = editLines(kBase, 11, 8, "");
    const std::pair<std::string, std::string> cases[] = {
        {head, ":1: no device: at least one [[device]] table is needed"},
        {"device = []\n" + head, ":1: no device: at least one [[device]] table is needed"},
        {"device = 3\n" + head, ":1: device must be an array of tables, written [[device]]"},
    };
    for (const auto& [text, expected] : cases) {
        std::string error;
        EXPECT_FALSE(load(text, error).has_value()) << text;
        EXPECT_EQ(error.rfind(settingsPath() + expected, 0), 0u) << error;
    }
}

// Errors may be logged or shown, so they give the path of a token or password file but nothing of
// what it holds. Each refused file here has content that is easy to recognise in a message.
TEST_F(LoadEdgeConfig, ErrorsNameSecretFilesButNeverTheirContent) {
    std::string error;
    EXPECT_FALSE(load(editLines(kBase, 3, 0, "token_file = \"@DIR@/two-lines\""), error).has_value());
    EXPECT_NE(error.find(dir() + "/two-lines"), std::string::npos) << error;
    // Both halves are searched for, since quoting either side of the line break would give away
    // part of the token.
    EXPECT_EQ(error.find("first-part"), std::string::npos) << error;
    EXPECT_EQ(error.find("second-part"), std::string::npos) << error;

    // A file over the size limit: its name only.
    const std::string big = dir_.write("big", std::string((1u << 20) + 1, 'x'));
    EXPECT_FALSE(load(editLines(kBase, 6, 0, "username = \"u\"\npassword_file = \"" + big + "\""), error).has_value());
    EXPECT_NE(error.find(":7: mqtt.password_file " + big + ": is larger than"), std::string::npos) << error;
    EXPECT_EQ(error.find("xxx"), std::string::npos);

    // The MQTT password limit counts what is left after trailing white space.
    const std::string longest = dir_.write("longest", std::string(65535, 'p') + "\n\n");
    const std::string tooLong = dir_.write("too-long", std::string(65536, 'p'));
    // On disk this file has 65537 bytes, two more than the limit, but the two newlines are trimmed
    // before the length is checked, so 65535 are left and it loads.
    auto config = load(editLines(kBase, 6, 0, "username = \"u\"\npassword_file = \"" + longest + "\""), error);
    ASSERT_TRUE(config.has_value()) << error;
    EXPECT_EQ(config->mqtt.password.size(), 65535u);
    EXPECT_FALSE(load(editLines(kBase, 6, 0, "username = \"u\"\npassword_file = \"" + tooLong + "\""), error));
    // This file has no white space to trim, so its 65536 bytes count in full and exceed the limit
    // by one.
    EXPECT_NE(error.find(":7: mqtt.password_file " + tooLong + " holds more than 65535 bytes"), std::string::npos)
        << error.substr(0, 300);
    // Searches for a run of three because the message itself contains single letters p, as in
    // password_file.
    EXPECT_EQ(error.find("ppp"), std::string::npos);
}

// Tests both sides of the limit: 10000 metrics load and 10001 are refused.
TEST_F(LoadEdgeConfig, AcceptsUpToTenThousandMetricsPerDevice) {
    // Builds a file with count metrics named m0, m1 and so on. The names must differ, or the
    // loader would refuse the file for a repeated name before the limit matters.
    auto withMetrics = [](int count) {
        std::string text = editLines(kBase, 16, 3, "");
        for (int i = 0; i < count; ++i)
            text += "[[device.metric]]\nname = \"m" + std::to_string(i) + "\"\naddress = \"hr:" + std::to_string(i) + "\"\n";
        return text;
    };
    std::string error;
    const auto config = load(withMetrics(10000), error);
    ASSERT_TRUE(config.has_value()) << error;
    EXPECT_EQ(config->devices[0].metrics.size(), 10000u);
    // The last metric sits at the last index, so none was dropped and the order of the file is
    // kept.
    EXPECT_EQ(config->devices[0].metrics[9999].name, "m9999");

    EXPECT_FALSE(load(withMetrics(10001), error).has_value());
    // Metric tables start on line 16, three lines each; the 10001st is refused.
    const std::string line = std::to_string(16 + 3 * 10000);
    // Compares the whole message. The line is that of the header of the first metric too many: 16
    // + 3 * 10000 = 30016.
    EXPECT_EQ(error, settingsPath() + ":" + line + ": device \"D\" has more than 10000 metrics");
}

// Calls loadEdgeConfig directly, because the fixture's load() writes its file first and so cannot
// produce a missing one. As no text was read, the message goes from the path straight to the
// reason, with no line number.
TEST_F(LoadEdgeConfig, FilesThatCannotBeReadNameThePathWithoutALine) {
    std::string error;
    const std::string missing = dir() + "/no-such.toml";
    EXPECT_FALSE(loadEdgeConfig(missing, error).has_value());
    EXPECT_EQ(error, missing + ": No such file or directory");

    EXPECT_FALSE(loadEdgeConfig(dir() + "/folder", error).has_value());
    EXPECT_EQ(error, dir() + "/folder: is a directory");
}

// The loader must refuse such bytes with a line number like any other syntax error, rather than
// pass them on in an id.
TEST_F(LoadEdgeConfig, BytesThatAreNotUtf8AreASyntaxError) {
    std::string error;
    // The byte 0xFF cannot occur in UTF-8. In the C++ literal the backslash of the escaped quote
    // also ends the \xff escape, which would otherwise go on through any hex digits that followed.
    EXPECT_FALSE(load(editLines(kBase, 8, 1, "group_id = \"G\xff\""), error).has_value());
    // Checks the path and the line only, which leaves the wording of the syntax error open.
    EXPECT_EQ(error.rfind(settingsPath() + ":8: ", 0), 0u) << error;
}

}  // namespace
}  // namespace tarnel::edge
