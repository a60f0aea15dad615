/*
 * Reads the TOML settings file into an EdgeConfig and stops at the first problem. loadEdgeConfig
 * reads and parses the text, then a Loader goes through the tables in the order gateway, mqtt,
 * sparkplug, device, filling the matching settings struct from each. The default client id is
 * built from the Sparkplug ids, so that step has to wait until both the mqtt and the sparkplug
 * table are read. The caller gets a config only when the whole walk succeeds; a partly filled one
 * is dropped.
 */
#include "edge/config/load_config.h"

#include "edge/config/endpoint_url.h"
#include "edge/config/file_access.h"
#include "edge/config/sparkplug_types.h"
#include "edge/config/toml_fields.h"
#include "edge/config/toml_json.h"
#include "edge/config/units.h"

#include <toml++/toml.h>

#include <cmath>
#include <exception>
#include <map>
#include <set>

namespace tarnel::edge {
namespace {

constexpr std::size_t kMaxSettingsFileBytes = 16u << 20;
constexpr std::size_t kMaxSecretFileBytes = 1u << 20;  // read at most; the limits of each secret are below
constexpr std::size_t kMaxMqttStringBytes = 65535;  // MQTT's two-byte length prefix
// 4 GiB is 2^32, one more than 32 bits can hold, hence the 64-bit literal.
constexpr std::uint64_t kMaxStoreAndForwardBytes = 4ull << 30;
constexpr std::size_t kMaxMetricsPerDevice = 10000;
constexpr auto kMinInterval = std::chrono::milliseconds(10);
constexpr auto kMaxInterval = std::chrono::hours(24);
constexpr auto kMinKeepalive = std::chrono::seconds(5);  // libmosquitto refuses less
// MQTT carries the keep alive as a two-byte number of seconds.
constexpr auto kMaxKeepalive = std::chrono::seconds(65535);

// Decodes one sequence at a time and refuses overlong forms, surrogates and code points above
// 0x10FFFF. E2 82 AC has extra 2 and cp going 0x2, 0x82, 0x20AC, which is above min 0x800 and
// passes. C0 AF decodes to 0x2F, below min 0x80, and is refused. The empty string is valid.
bool isValidUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t extra = 0;
        std::uint32_t min = 0, cp = 0;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { extra = 1; min = 0x80; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { extra = 2; min = 0x800; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { extra = 3; min = 0x10000; cp = c & 0x07; }
        else return false;
        // The last byte of the sequence sits at i + extra, so this keeps the loop below inside the
        // text when a sequence is cut off at the end.
        if (i + extra >= s.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// Leading white space stays part of the value. Text of nothing but white space comes back empty,
// which secretFile then reports as an empty file.
std::string trimTrailingSpace(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n' ||
                          s.back() == '\v' || s.back() == '\f'))
        s.pop_back();
    return s;
}

// For messages only: quotes inside s are not escaped.
std::string quoted(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    out += s;
    out += '"';
    return out;
}

// Walks the parsed tables. The functions share one convention: false, a null pointer or an empty
// optional means the problem has already been reported through fields_, and the caller just passes
// the failure on. Going on after a failure could replace the first message with a later one.
class Loader {
public:
    Loader(const std::string& path, std::string& error) : fields_(path, error) {}

    bool load(const toml::table& root, EdgeConfig& config) {
        // Refuses misspelled table names before anything is read, so that a typo is reported as
        // such and not as a missing table.
        if (!fields_.onlyKnownKeys(root, "", {"gateway", "mqtt", "sparkplug", "device"})) return false;
        const toml::table* gateway = section(root, "gateway");
        if (!gateway || !readGateway(*gateway, config.gateway)) return false;
        const toml::table* mqtt = section(root, "mqtt");
        if (!mqtt || !readMqtt(*mqtt, config.mqtt)) return false;
        const toml::table* sparkplug = section(root, "sparkplug");
        if (!sparkplug || !readSparkplug(*sparkplug, config.sparkplug)) return false;
        // Needs the group and edge node ids, so it cannot move into readMqtt. The mqtt table is
        // passed for its line number.
        if (!defaultClientId(*mqtt, config)) return false;
        return readDevices(root, config.devices);
    }

private:
    // Finds a required top-level table. A missing one is reported here; one of the wrong type is
    // left to fields_.table, and both give null.
    const toml::table* section(const toml::table& root, std::string_view name) {
        const TomlField f = fields_.field(root, "", name);
        if (!f) {
            fields_.fail(f.line, "missing table [" + std::string(name) + "]");
            return nullptr;
        }
        return fields_.table(f, "a table [" + std::string(name) + "]");
    }

    // A Sparkplug id (group, edge node, host, device): non-empty UTF-8
    // without the topic characters '/', '+' and '#'.
    bool sparkplugId(const TomlField& f, std::string& out) {
        if (!fields_.nonEmptyString(f, "a string such as \"Line1\"", out)) return false;
        // The length 4 is written out because a view made from the bare literal would end at the
        // NUL and search for only three characters.
        if (out.find_first_of(std::string_view("/+#\0", 4)) != std::string::npos)
            return fields_.fail(f.line, f.name + " " + quoted(out) +
                                            " must not hold '/', '+', '#' or a NUL character (it is part of MQTT topics)");
        if (!isValidUtf8(out)) return fields_.fail(f.line, f.name + " is not valid UTF-8");
        return true;
    }

    // An MQTT UTF-8 string field: non-empty, no NUL, at most 65535 bytes.
    bool mqttString(const TomlField& f, std::string_view what, std::string& out) {
        if (!fields_.nonEmptyString(f, what, out)) return false;
        if (out.find('\0') != std::string::npos) return fields_.fail(f.line, f.name + " must not hold a NUL character");
        // 65535 bytes still pass; one more would not fit the length prefix.
        if (out.size() > kMaxMqttStringBytes)
            return fields_.fail(f.line, f.name + " is " + std::to_string(out.size()) + " bytes long; at most 65535");
        return true;
    }

    // A file named by a key that must be readable now; its path goes to out.
    bool readableFile(const TomlField& f, std::string& out) {
        if (!fields_.nonEmptyString(f, "a string naming a file", out)) return false;
        std::string why;
        // The file is only opened and closed again here. This finds a wrong path or missing
        // permission while loading, but whoever uses the path later has to open it anew and may
        // still fail.
        if (!isReadableFile(out, why)) return fields_.fail(f.line, f.name + " " + out + ": " + why);
        return true;
    }

    // A secret read from the file a key names: the content without trailing
    // white space, at most maxBytes long; with oneLine, no control characters
    // inside. Errors name the file, never the content.
    bool secretFile(const TomlField& f, std::size_t maxBytes, bool oneLine, std::string& out) {
        std::string file;
        if (!fields_.nonEmptyString(f, "a string naming a file", file)) return false;
        std::string why;
        // Two limits apply: this one bounds what is read into memory, maxBytes what is left after
        // trimming. A password of 65535 bytes followed by a newline is therefore accepted,
        // although the file has 65536 bytes.
        std::optional<std::string> content = readWholeFile(file, kMaxSecretFileBytes, why);
        if (!content) return fields_.fail(f.line, f.name + " " + file + ": " + why);
        out = trimTrailingSpace(std::move(*content));
        if (out.empty()) return fields_.fail(f.line, f.name + " " + file + " is empty");
        if (out.size() > maxBytes)
            return fields_.fail(f.line, f.name + " " + file + " holds more than " + std::to_string(maxBytes) + " bytes");
        // The line break at the end is already trimmed, so anything found here is inside the
        // secret. A tab counts as a control character too. The unsigned cast lets bytes from 0x80
        // up pass.
        if (oneLine)
            for (const char c : out)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                    return fields_.fail(f.line, f.name + " " + file + " holds a line break or control character");
        return true;
    }

    // Only turns the text into a length of time. Range and granularity are left to the caller,
    // whose message can then state the limits of its own key.
    std::optional<std::chrono::nanoseconds> duration(const TomlField& f, std::string_view example) {
        std::string text;
        if (!fields_.string(f, "a string such as " + quoted(example), text)) return std::nullopt;
        std::string why;
        std::optional<std::chrono::nanoseconds> d = parseDuration(text, why);
        if (!d) fields_.fail(f.line, f.name + ": " + why);
        return d;
    }

    bool readGateway(const toml::table& t, GatewaySettings& out) {
        if (!fields_.onlyKnownKeys(t, "gateway", {"url", "token_file", "ca_file"})) return false;

        const TomlField url = fields_.field(t, "gateway", "url");
        std::string text;
        if (!fields_.require(url) || !fields_.string(url, "a string such as \"http://127.0.0.1:9600\"", text))
            return false;
        std::string why;
        const std::optional<EndpointUrl> parsed = parseEndpointUrl(text, {{"http", 80}, {"https", 443}}, why);
        if (!parsed) return fields_.fail(url.line, "gateway.url " + quoted(text) + " " + why);
        out.url = parsed->normalized;

        // The token goes into an HTTP header line.
        if (const TomlField f = fields_.field(t, "gateway", "token_file");
            f && !secretFile(f, kMaxSecretFileBytes, true, out.token))
            return false;

        if (const TomlField f = fields_.field(t, "gateway", "ca_file"); f) {
            if (!readableFile(f, out.caFile)) return false;
            // The key is refused, not ignored, when the URL is plain http, where no certificate is
            // checked.
            if (parsed->scheme != "https")
                return fields_.fail(f.line, "gateway.ca_file is only used with an https:// gateway.url");
        }
        return true;
    }

    // The order of the fields matters: url decides tls, which the certificate files are checked
    // against, and version and username must be known before password_file is judged. Optional
    // keys that are left out keep the defaults of MqttSettings.
    bool readMqtt(const toml::table& t, MqttSettings& out) {
        if (!fields_.onlyKnownKeys(t, "mqtt", {"url", "version", "client_id", "username", "password_file", "ca_file",
                                               "cert_file", "key_file", "keepalive"}))
            return false;

        const TomlField url = fields_.field(t, "mqtt", "url");
        std::string text;
        if (!fields_.require(url) || !fields_.string(url, "a string such as \"mqtt://127.0.0.1:1883\"", text))
            return false;
        std::string why;
        const std::optional<EndpointUrl> parsed = parseEndpointUrl(text, {{"mqtt", 1883}, {"mqtts", 8883}}, why);
        if (!parsed) return fields_.fail(url.line, "mqtt.url " + quoted(text) + " " + why);
        out.url = parsed->normalized;
        out.host = parsed->host;
        out.port = parsed->port;
        out.tls = parsed->scheme == "mqtts";

        if (const TomlField f = fields_.field(t, "mqtt", "version"); f) {
            std::string v;
            if (!fields_.string(f, "the string \"3.1.1\" or \"5\"", v)) return false;
            // The stored numbers are the protocol levels that MQTT puts in its CONNECT packet.
            if (v == "3.1.1") out.version = 4;
            else if (v == "5") out.version = 5;
            else return fields_.fail(f.line, "mqtt.version " + quoted(v) + " is not supported; use \"3.1.1\" or \"5\"");
        }

        if (const TomlField f = fields_.field(t, "mqtt", "client_id");
            f && !mqttString(f, "a string such as \"Plant1-Line1\"", out.clientId))
            return false;
        if (const TomlField f = fields_.field(t, "mqtt", "username");
            f && !mqttString(f, "a string such as \"edge\"", out.username))
            return false;
        if (const TomlField f = fields_.field(t, "mqtt", "password_file"); f) {
            // Control characters are allowed inside, since MQTT sends a password as
            // length-prefixed binary data. White space at the end of the file is still cut off.
            if (!secretFile(f, kMaxMqttStringBytes, false, out.password)) return false;
            // MQTT 3.1.1 forbids a password without a user name, MQTT 5 permits it. An empty
            // username means the key was left out, because mqttString does not accept an empty
            // value.
            if (out.username.empty() && out.version == 4)
                return fields_.fail(f.line, "mqtt.password_file needs mqtt.username with MQTT 3.1.1");
        }

        // Pairs each key with the member it fills, so the three files go through the same two
        // checks: readable, and used with TLS.
        for (const auto& [key, member] : {std::pair{"ca_file", &out.caFile}, std::pair{"cert_file", &out.certFile},
                                          std::pair{"key_file", &out.keyFile}}) {
            const TomlField f = fields_.field(t, "mqtt", key);
            if (!f) continue;
            if (!readableFile(f, *member)) return false;
            if (!out.tls) return fields_.fail(f.line, f.name + " is only used with an mqtts:// mqtt.url");
        }
        // True when exactly one of the two is set; both or neither is fine. A client certificate
        // is of no use without its private key.
        if (out.certFile.empty() != out.keyFile.empty()) {
            // Looked up again only to get the line and full name of the key that was given.
            const TomlField given = fields_.field(t, "mqtt", out.certFile.empty() ? "key_file" : "cert_file");
            return fields_.fail(given.line, "mqtt.cert_file and mqtt.key_file go together; " + given.name +
                                                " is given without the other");
        }

        if (const TomlField f = fields_.field(t, "mqtt", "keepalive"); f) {
            const std::optional<std::chrono::nanoseconds> d = duration(f, "30s");
            if (!d) return false;
            // count() is in nanoseconds. 30s leaves no remainder; five and a half seconds leave
            // 500000000 and are refused. The cast below therefore drops nothing.
            if (*d < kMinKeepalive || *d > kMaxKeepalive || d->count() % 1000000000 != 0)
                return fields_.fail(f.line, "mqtt.keepalive must be whole seconds from 5s to 65535s");
            out.keepalive = std::chrono::duration_cast<std::chrono::seconds>(*d);
        }
        return true;
    }

    bool readSparkplug(const toml::table& t, SparkplugSettings& out) {
        if (!fields_.onlyKnownKeys(t, "sparkplug",
                                   {"group_id", "edge_node_id", "primary_host_id", "store_and_forward", "state_file"}))
            return false;
        const TomlField group = fields_.field(t, "sparkplug", "group_id");
        // Both ids are required, and they are non-empty once this function succeeds, which
        // defaultClientId builds on.
        if (!fields_.require(group) || !sparkplugId(group, out.groupId)) return false;
        const TomlField node = fields_.field(t, "sparkplug", "edge_node_id");
        if (!fields_.require(node) || !sparkplugId(node, out.edgeNodeId)) return false;
        if (const TomlField f = fields_.field(t, "sparkplug", "primary_host_id"); f && !sparkplugId(f, out.primaryHostId))
            return false;

        if (const TomlField f = fields_.field(t, "sparkplug", "store_and_forward"); f) {
            std::uint64_t bytes = 0;
            // Takes either an integer, meaning bytes, or a string that parseSize understands.
            // Other TOML types, floats included, end in the last branch.
            if (const auto* i = f.node->as_integer()) {
                // Must come before the cast to unsigned, which would turn -1 into a huge number
                // and have it reported as above 4GiB.
                if (i->get() < 0) return fields_.fail(f.line, "sparkplug.store_and_forward must not be negative");
                bytes = static_cast<std::uint64_t>(i->get());
            } else if (const auto* s = f.node->as_string()) {
                std::string why;
                const std::optional<std::uint64_t> size = parseSize(s->get(), why);
                if (!size) return fields_.fail(f.line, "sparkplug.store_and_forward: " + why);
                bytes = *size;
            } else {
                return fields_.fail(f.line, "sparkplug.store_and_forward must be a size such as \"16MiB\", or 0 to turn it off");
            }
            // Applies to both spellings; exactly 4GiB is accepted, and 0 passes as the value that
            // turns the store off.
            if (bytes > kMaxStoreAndForwardBytes)
                return fields_.fail(f.line, "sparkplug.store_and_forward must be at most 4GiB");
            out.storeAndForwardBytes = static_cast<std::size_t>(bytes);
        }

        if (const TomlField f = fields_.field(t, "sparkplug", "state_file");
            f && !fields_.nonEmptyString(f, "a string naming a file", out.stateFile))
            return false;
        return true;
    }

    // Group "Plant1" and edge node "Line1" give the client id "Plant1-Line1". The ids have been
    // through sparkplugId, so they hold no NUL and only the joined length is left to check.
    bool defaultClientId(const toml::table& mqtt, EdgeConfig& config) {
        // A client_id from the file cannot be empty, so an empty member means the key was left
        // out.
        if (!config.mqtt.clientId.empty()) return true;
        config.mqtt.clientId = config.sparkplug.groupId + "-" + config.sparkplug.edgeNodeId;
        if (config.mqtt.clientId.size() > kMaxMqttStringBytes)
            return fields_.fail(TomlFields::headerLine(mqtt),
                                "the default mqtt.client_id (group_id-edge_node_id) is longer than 65535 bytes; set "
                                "mqtt.client_id");
        return true;
    }

    bool readDevices(const toml::table& root, std::vector<DeviceSettings>& out) {
        const TomlField f = fields_.field(root, "", "device");
        // A missing key and an empty array get the same message. When the value is not an array at
        // all, the second half is false and arrayOfTables reports the type below.
        if (!f || (f.node->as_array() && f.node->as_array()->empty()))
            return fields_.fail(f.line, "no device: at least one [[device]] table is needed");
        const toml::array* devices = fields_.arrayOfTables(f, "an array of tables, written [[device]]");
        if (!devices) return false;
        // Maps a device id to the line where it was first used; it serves only to find duplicates
        // and name that line.
        std::map<std::string, std::uint32_t> idLines;
        for (const toml::node& node : *devices) {
            // Dereferenced without a test, relying on arrayOfTables to accept only arrays whose
            // elements are tables.
            const toml::table& t = *node.as_table();
            DeviceSettings device;
            if (!readDevice(t, device)) return false;
            const std::uint32_t line = fields_.field(t, "device", "device_id").line;
            // emplace leaves an existing entry as it is, so it->second is the line of the first
            // use. Ids are compared byte by byte: "Line1" and "line1" are two devices.
            if (const auto [it, fresh] = idLines.emplace(device.deviceId, line); !fresh)
                return fields_.fail(line, "device.device_id " + quoted(device.deviceId) + " is already used on line " +
                                              std::to_string(it->second));
            out.push_back(std::move(device));
        }
        return true;
    }

    bool readDevice(const toml::table& t, DeviceSettings& out) {
        if (!fields_.onlyKnownKeys(t, "device", {"device_id", "interval", "connect", "metric"})) return false;
        const TomlField id = fields_.field(t, "device", "device_id");
        // The id is read first because later messages quote it to say which device is meant.
        if (!fields_.require(id) || !sparkplugId(id, out.deviceId)) return false;

        const TomlField interval = fields_.field(t, "device", "interval");
        if (!fields_.require(interval)) return false;
        const std::optional<std::chrono::nanoseconds> d = duration(interval, "1s");
        if (!d) return false;
        // A remainder means a fraction of a millisecond: 12.5 ms are 12500000 ns and leave 500000.
        // Without this test the cast below would silently shorten the interval to 12 ms.
        if (*d < kMinInterval || *d > kMaxInterval || d->count() % 1000000 != 0)
            return fields_.fail(interval.line, "device.interval must be whole milliseconds from 10ms to 24h");
        out.interval = std::chrono::duration_cast<std::chrono::milliseconds>(*d);

        const TomlField connect = fields_.field(t, "device", "connect");
        if (!fields_.require(connect)) return false;
        const toml::table* body =
            fields_.table(connect, "a table such as { protocol = \"modbus\", ip = \"10.0.0.5\", port = 502 }");
        if (!body) return false;
        const TomlField protocol = fields_.field(*body, "device.connect", "protocol");
        // Read only to make sure the key is there and not empty. The value itself travels in the
        // JSON made from the whole table.
        std::string protocolName;
        if (!fields_.require(protocol) || !fields_.nonEmptyString(protocol, "a string such as \"modbus\"", protocolName))
            return false;
        TomlJsonError jsonError;
        // The other keys of the connect table are not compared with a list here, since they depend
        // on the protocol; they go into the request body with the rest.
        std::optional<std::string> json = tomlTableToJson(*body, "device.connect", jsonError);
        // A line of 0 means the conversion named no place, so the line of the connect key is used
        // instead.
        if (!json) return fields_.fail(jsonError.line ? jsonError.line : connect.line, jsonError.reason);
        out.connectBody = std::move(*json);

        const TomlField metrics = fields_.field(t, "device", "metric");
        // Same rule as for devices: an absent key and an empty array both count as no metric.
        if (!metrics || (metrics.node->as_array() && metrics.node->as_array()->empty()))
            return fields_.fail(metrics.line, "device " + quoted(out.deviceId) +
                                                  " has no metric: at least one [[device.metric]] table is needed");
        const toml::array* list = fields_.arrayOfTables(metrics, "an array of tables, written [[device.metric]]");
        if (!list) return false;
        // Local to this call, so names must be unique within a device while two devices may use
        // the same one.
        std::map<std::string, std::uint32_t> nameLines;
        for (const toml::node& node : *list) {
            const toml::table& mt = *node.as_table();
            // Tested before the next metric is read: 10000 are accepted, and the 10001st is
            // refused at the line of its own header.
            if (out.metrics.size() == kMaxMetricsPerDevice)
                return fields_.fail(TomlFields::headerLine(mt), "device " + quoted(out.deviceId) + " has more than " +
                                                                    std::to_string(kMaxMetricsPerDevice) + " metrics");
            MetricSettings metric;
            if (!readMetric(mt, metric)) return false;
            const std::uint32_t line = fields_.field(mt, "device.metric", "name").line;
            // Gives the message both lines, that of the repeated name and that of its first use.
            if (const auto [it, fresh] = nameLines.emplace(metric.name, line); !fresh)
                return fields_.fail(line, "device.metric.name " + quoted(metric.name) + " is already used on line " +
                                              std::to_string(it->second) + " in device " + quoted(out.deviceId));
            out.metrics.push_back(std::move(metric));
        }
        return true;
    }

    // Reads one metric. name and address are required; type, deadband and writable may be left out
    // and then keep the defaults of MetricSettings.
    bool readMetric(const toml::table& t, MetricSettings& out) {
        if (!fields_.onlyKnownKeys(t, "device.metric", {"name", "address", "type", "deadband", "writable"}))
            return false;
        const TomlField name = fields_.field(t, "device.metric", "name");
        if (!fields_.require(name) || !fields_.nonEmptyString(name, "a string such as \"Temperature\"", out.name))
            return false;
        // Unlike the ids, a metric name may hold '/', '+' and '#', because it is sent inside the
        // payload and not in the MQTT topic.
        if (out.name.find('\0') != std::string::npos)
            return fields_.fail(name.line, "device.metric.name must not hold a NUL character");
        const TomlField address = fields_.field(t, "device.metric", "address");
        if (!fields_.require(address) ||
            !fields_.nonEmptyString(address, "a string such as \"hr-float:0\"", out.address))
            return false;

        if (const TomlField f = fields_.field(t, "device.metric", "type"); f) {
            std::string type;
            if (!fields_.string(f, "a string such as \"Float\"", type)) return false;
            out.datatype = sparkplugTypeCode(type);
            // An unknown name has to be refused here: an empty datatype would otherwise pass for a
            // metric without a type, whose datatype is taken from the first read.
            if (!out.datatype)
                return fields_.fail(f.line, "device.metric.type " + quoted(type) + " is not a Sparkplug type; use one of " +
                                                std::string(sparkplugTypeNames()));
        }
        if (const TomlField f = fields_.field(t, "device.metric", "deadband"); f) {
            const std::optional<double> v = f.node->value<double>();  // integer or float
            // TOML can write inf and nan. Comparisons with nan are false, so it would pass *v < 0
            // and needs the isfinite test. 0 is accepted and, being set, stays distinct from
            // having no deadband.
            if (!v || !std::isfinite(*v) || *v < 0)
                return fields_.fail(f.line, "device.metric.deadband must be a number of 0 or more, such as 0.1");
            out.deadband = *v;
        }
        // fields_.boolean is reached only when the key exists, so a metric without it stays
        // read-only.
        if (const TomlField f = fields_.field(t, "device.metric", "writable"); f && !fields_.boolean(f, out.writable))
            return false;
        return true;
    }

    // Made from the path and the caller's error string; lookups, type checks and messages of the
    // functions above go through it.
    TomlFields fields_;
};

}  // namespace

// Failures come back as an empty optional with a message in error. The outer try turns exceptions
// from reading, parsing or walking the tables, such as std::bad_alloc, into such a message too.
std::optional<EdgeConfig> loadEdgeConfig(const std::string& path, std::string& error) {
    try {
        std::string why;
        std::optional<std::string> text = readWholeFile(path, kMaxSettingsFileBytes, why);
        if (!text) {
            error = path + ": " + why;
            return std::nullopt;
        }
        toml::table root;
        try {
            // The text is already in memory; path is passed only as the name of the source.
            root = toml::parse(*text, path);
        } catch (const toml::parse_error& e) {
            error = path + ":" + std::to_string(e.source().begin.line ? e.source().begin.line : 1) + ": " +
                    std::string(e.description());
            return std::nullopt;
        }
        EdgeConfig config;
        // Gets error itself, so the message is already in place when load fails and is returned
        // unchanged.
        Loader loader(path, error);
        if (!loader.load(root, config)) return std::nullopt;
        return config;
    } catch (const std::exception& e) {
        error = path + ": " + e.what();
    } catch (...) {
        error = path + ": unexpected failure while reading the settings";
    }
    return std::nullopt;
}

}  // namespace tarnel::edge
