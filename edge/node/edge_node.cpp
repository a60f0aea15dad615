/*
 * Runs the Sparkplug session of one edge node, turning device scans into births, data and deaths,
 * and commands into writes. MQTT events arrive on the network thread and are posted to io_, whose
 * thread handles the node's state. onSessionUp() or the primary host coming online leads to
 * birth(), after which onScan() publishes changes directly; without a birth in force keep() stores
 * them and forward() sends them after the next births. up_ tells that a session exists, born_ that
 * its NBIRTH went out, and a device's born flag that its DBIRTH did.
 */
#include "edge/node/edge_node.h"

#include "edge/node/clock.h"
#include "edge/sparkplug/commands.h"
#include "edge/sparkplug/metric_json.h"
#include "edge/sparkplug/payload_codec.h"

#include <boost/asio/post.hpp>
#include <spdlog/spdlog.h>

namespace tarnel::edge {

namespace {

MqttLinkSettings linkSettings(const EdgeConfig& c, const Topics& topics) {
    MqttLinkSettings s;
    s.host = c.mqtt.host;
    s.port = c.mqtt.port;
    s.tls = c.mqtt.tls;
    s.version = c.mqtt.version;
    s.clientId = c.mqtt.clientId;
    s.username = c.mqtt.username;
    s.password = c.mqtt.password;
    s.caFile = c.mqtt.caFile;
    s.certFile = c.mqtt.certFile;
    s.keyFile = c.mqtt.keyFile;
    s.keepalive = c.mqtt.keepalive;
    s.willTopic = topics.nodeDeath();
    s.subscriptions = {topics.nodeCommand(), topics.deviceCommands()};
    if (!c.sparkplug.primaryHostId.empty()) s.subscriptions.push_back(topics.primaryHostState());
    return s;
}

GatewayTarget gatewayTarget(const GatewaySettings& g) {
    GatewayTarget t;
    t.url = g.url;
    t.token = g.token;
    t.caFile = g.caFile;
    return t;
}

}  // namespace

EdgeNode::EdgeNode(boost::asio::io_context& io, EdgeConfig config)
    : io_(io),
      config_(std::move(config)),
      topics_(config_.sparkplug.groupId, config_.sparkplug.edgeNodeId, config_.sparkplug.primaryHostId),
      bdSeq_(config_.sparkplug.stateFile),
      buffer_(config_.sparkplug.storeAndForwardBytes) {
    // These run on the network thread; posting moves the work to the thread of io_, so the
    // handlers need no lock.
    MqttEvents events;
    events.sessionUp = [this](std::uint64_t session, std::uint8_t bdSeq) {
        boost::asio::post(io_, [this, session, bdSeq] { onSessionUp(session, bdSeq); });
    };
    events.sessionDown = [this](std::uint64_t session) {
        boost::asio::post(io_, [this, session] { onSessionDown(session); });
    };
    events.message = [this](std::string topic, std::string payload) {
        boost::asio::post(io_, [this, topic = std::move(topic), payload = std::move(payload)] {
            onMessage(topic, payload);
        });
    };
    link_ = std::make_unique<MqttLink>(linkSettings(config_, topics_), bdSeq_,
                                       [this](std::uint8_t bdSeq) { return nodeDeath(bdSeq); }, std::move(events));
    const GatewayTarget gateway = gatewayTarget(config_.gateway);
    for (const DeviceSettings& d : config_.devices) {
        // The device is made before its link, because the link keeps a reference to its address
        // list and the callback keeps raw. Held by unique_ptr, it stays in place as devices_
        // grows. Its settings point into config_.devices, which must not change size afterwards.
        auto device = std::make_unique<Device>(Device{&d, DeviceMetrics(d.metrics), nullptr, false, false, {}});
        Device* raw = device.get();
        device->link = std::make_unique<DeviceLink>(io_, gateway, d, device->metrics.addresses(),
                                                    [this, raw](ScanResult r) { onScan(*raw, std::move(r)); });
        devices_.push_back(std::move(device));
    }
}

// The network thread uses bdSeq_ and calls nodeDeath(), so it has to end before the members are
// destroyed; a second stop() returns at once.
EdgeNode::~EdgeNode() { stop(); }

bool EdgeNode::start(std::string& error) {
    // The stored number is loaded first, since the network thread claims the next one as soon as
    // it starts.
    if (!bdSeq_.load(error)) return false;
    if (!link_->start(error)) return false;
    for (auto& d : devices_) d->link->start();
    spdlog::info("edge node {}/{} started with {} devices; gateway {}, broker {}", config_.sparkplug.groupId,
                 config_.sparkplug.edgeNodeId, devices_.size(), config_.gateway.url, config_.mqtt.url);
    return true;
}

void EdgeNode::stop() {
    if (stopped_) return;
    stopped_ = true;
    for (auto& d : devices_) d->link->stop();
    // Blocks until the network thread has ended. stopped_ is already set, so scan and message
    // handlers that run later return without acting.
    link_->stop();
    if (!buffer_.empty())
        spdlog::warn("stopping with {} stored messages not published", buffer_.size());
}

// The death certificate: bdSeq alone, and no seq.
std::string EdgeNode::nodeDeath(std::uint8_t bdSeq) const {
    const std::uint64_t now = nowMs();
    const boost::json::value value(static_cast<std::uint64_t>(bdSeq));
    std::string metrics = "[";
    appendMetric(metrics, {kBdSeqMetric, datatype::kInt64, &value, now, std::nullopt, false});
    metrics.push_back(']');
    // encodePayload() wants a seq, so 0 is given and withoutSeq() takes it out again. A failed
    // encoding gives an empty string, for which MqttLink::closeSession() publishes no death.
    std::optional<std::string> payload = encodePayload(now, 0, metrics);
    return payload ? withoutSeq(*payload) : std::string();
}

bool EdgeNode::publish(const std::string& topic, std::uint64_t timestamp, std::uint8_t seq,
                       const std::string& metricsJson) {
    std::optional<std::string> payload = encodePayload(timestamp, seq, metricsJson);
    if (!payload) {
        spdlog::error("payload for {} could not be encoded", topic);
        return false;
    }
    return link_->publish(topic, *payload);
}

void EdgeNode::onSessionUp(std::uint64_t session, std::uint8_t bdSeq) {
    if (stopped_) return;
    session_ = session;
    sessionBdSeq_ = bdSeq;
    up_ = true;
    hostOnline_ = false;
    unbirth();
    if (config_.sparkplug.primaryHostId.empty()) birth();
    else spdlog::info("waiting for primary host {} to be online before the births", config_.sparkplug.primaryHostId);
}

void EdgeNode::onSessionDown(std::uint64_t session) {
    // The number keeps a late event of an earlier session from ending the current one.
    if (session != session_) return;
    up_ = false;
    unbirth();
}

void EdgeNode::unbirth() {
    born_ = false;
    for (auto& d : devices_) d->born = false;
}

// NBIRTH, a DBIRTH for each device that answers, then what was stored while
// nothing could be published.
void EdgeNode::birth() {
    if (!up_) return;
    const std::uint64_t now = nowMs();
    const boost::json::value bdSeq(static_cast<std::uint64_t>(sessionBdSeq_));
    const boost::json::value no(false);
    std::string metrics = "[";
    // This bdSeq is the one in the will of the same CONNECT, which lets a host match a later
    // NDEATH to this NBIRTH.
    appendMetric(metrics, {kBdSeqMetric, datatype::kInt64, &bdSeq, now, std::nullopt, false});
    metrics.push_back(',');
    appendMetric(metrics, {kRebirthMetric, datatype::kBoolean, &no, now, std::nullopt, false});
    metrics.push_back(']');
    // Done before publishing, so that a failed NBIRTH leaves nothing marked as born.
    unbirth();
    // NBIRTH restarts the sequence, and the device messages after it take the following numbers
    // from next().
    if (!publish(topics_.nodeBirth(), now, seq_.restart(), metrics)) return;
    born_ = true;
    for (auto& d : devices_)
        if (d->alive) publishDeviceBirth(*d);
    forward();
}

bool EdgeNode::publishDeviceBirth(Device& device) {
    const std::uint64_t now = nowMs();
    if (!publish(topics_.deviceBirth(device.settings->deviceId), now, seq_.next(), device.metrics.birthMetrics(now)))
        return false;
    device.born = true;
    return true;
}

bool EdgeNode::publishDeviceData(Device& device, const std::string& metricsJson, std::uint64_t timestamp) {
    return publish(topics_.deviceData(device.settings->deviceId), timestamp, seq_.next(), metricsJson);
}

// Publishes the stored messages of the devices born in this session, oldest first.
void EdgeNode::forward() {
    // Taken before the empty check, so the loss is told even when nothing is left to send.
    const ForwardBuffer::Dropped dropped = buffer_.takeDropped();
    if (dropped.messages)
        spdlog::warn("store-and-forward budget of {} bytes was full: dropped the {} oldest messages ({} metric values)",
                     config_.sparkplug.storeAndForwardBytes, dropped.messages, dropped.metrics);
    if (buffer_.empty()) return;
    std::size_t sent = 0;
    // The first callback says whether a stored message may go now: its device must be known and
    // born. The second relies on that answer and uses the result of findDevice() directly.
    buffer_.drain(
        [this](const std::string& id) {
            Device* d = findDevice(id);
            return born_ && d && d->born;
        },
        [this, &sent](const StoredMessage& m) {
            if (publishDeviceData(*findDevice(m.deviceId), m.metricsJson, m.timestamp)) ++sent;
        });
    if (sent) spdlog::info("published {} stored messages", sent);
}

EdgeNode::Device* EdgeNode::findDevice(std::string_view id) {
    for (auto& d : devices_)
        if (d->settings->deviceId == id) return d.get();
    return nullptr;
}

void EdgeNode::onScan(Device& device, ScanResult scan) {
    if (stopped_) return;
    if (!scan.reached) {
        // The same failure on scan after scan is logged once; a new reason, or the loss of a
        // device that had answered, is logged again.
        if (device.alive || device.lastFailure != scan.failure)
            spdlog::warn("device {} does not answer: {}", device.settings->deviceId, scan.failure);
        device.lastFailure = scan.failure;
        if (!device.alive) return;
        device.alive = false;
        if (born_ && device.born) {
            const std::uint64_t now = nowMs();
            publish(topics_.deviceDeath(device.settings->deviceId), now, seq_.next(), "[]");
        }
        device.born = false;
        return;
    }
    // Applied before the alive test, so that a DBIRTH below carries this scan's values and no
    // DDATA is needed for them.
    DeviceMetrics::Changes changes = device.metrics.apply(scan.items, scan.readAt);
    if (!device.alive) {
        device.alive = true;
        device.lastFailure.clear();
        spdlog::info("device {} answers", device.settings->deviceId);
        if (born_ && publishDeviceBirth(device)) forward();
        return;
    }
    if (changes.changed.empty()) return;
    if (born_ && device.born) {
        // An earlier DBIRTH went out without the metric's learned type, so a new DBIRTH takes the
        // place of the DDATA; it holds the changed values as well.
        if (changes.typeLearned) {
            publishDeviceBirth(device);
            return;
        }
        if (publishDeviceData(device, device.metrics.dataMetrics(changes.changed, false), scan.readAt)) return;
    }
    keep(device, std::move(changes.changed), scan.readAt);
}

// Stores the changes of a scan that could not be published, when
// store-and-forward is on.
void EdgeNode::keep(Device& device, std::vector<std::size_t> changed, std::uint64_t readAt) {
    if (!buffer_.enabled()) return;
    const bool droppedBefore = buffer_.dropped().messages > 0;
    // The JSON is made now, since a later scan overwrites the values; the true marks them as
    // historical.
    buffer_.push({device.settings->deviceId, readAt, device.metrics.dataMetrics(changed, true), changed.size()});
    // The first drop since the last flush is told at once, the total at the flush.
    if (!droppedBefore && buffer_.dropped().messages > 0) {
        spdlog::warn("store-and-forward budget of {} bytes is full: dropping the oldest stored messages",
                     config_.sparkplug.storeAndForwardBytes);
    }
}

void EdgeNode::onMessage(const std::string& topic, const std::string& payload) {
    if (stopped_) return;
    if (topic == topics_.nodeCommand()) {
        std::optional<std::vector<CommandMetric>> metrics = decodeCommand(payload);
        if (!metrics) {
            spdlog::warn("NCMD ignored: not a Sparkplug B payload");
        } else if (asksRebirth(*metrics)) {
            spdlog::info("rebirth asked by NCMD");
            // Without a birth in force there is nothing to repeat; the first one comes from
            // onSessionUp() or onHostState().
            if (born_) birth();
        } else {
            spdlog::warn("NCMD ignored: only {} = true is understood", kRebirthMetric);
        }
        return;
    }
    if (!config_.sparkplug.primaryHostId.empty() && topic == topics_.primaryHostState()) {
        onHostState(payload);
        return;
    }
    if (std::optional<std::string> id = topics_.deviceOfCommand(topic)) {
        Device* device = findDevice(*id);
        if (!device) {
            spdlog::warn("DCMD for unknown device {} ignored", *id);
            return;
        }
        onDeviceCommand(*device, payload);
    }
}

void EdgeNode::onHostState(const std::string& payload) {
    std::optional<HostState> state = parseHostState(payload);
    if (!state) {
        spdlog::warn("STATE of primary host {} ignored: not a JSON object with online and timestamp",
                     config_.sparkplug.primaryHostId);
        return;
    }
    // A state older than the last one is turned down, so a late message cannot undo a newer one.
    if (!host_.take(*state)) {
        spdlog::info("STATE of primary host {} ignored: older than the last one", config_.sparkplug.primaryHostId);
        return;
    }
    if (state->online) {
        hostOnline_ = true;
        if (up_ && !born_) {
            spdlog::info("primary host {} is online", config_.sparkplug.primaryHostId);
            birth();
        }
        return;
    }
    hostOnline_ = false;
    if (born_) {
        spdlog::warn("primary host {} went offline: ending the session", config_.sparkplug.primaryHostId);
        // Called here because endSession() just leaves a request for the network thread; scans
        // that finish before onSessionDown() then go to keep() instead of being published.
        unbirth();
        link_->endSession();
    }
}

void EdgeNode::onDeviceCommand(Device& device, const std::string& payload) {
    const std::string& id = device.settings->deviceId;
    std::optional<std::vector<CommandMetric>> metrics = decodeCommand(payload);
    if (!metrics || metrics->empty()) {
        spdlog::warn("DCMD for device {} ignored: not a Sparkplug B payload with metrics", id);
        return;
    }
    std::vector<std::size_t> which;
    std::vector<WriteRequestItem> writes;
    // All metrics are checked before the write is sent, and one that fails refuses the whole
    // command: with one writable and one unknown name, neither is written.
    for (const CommandMetric& m : *metrics) {
        std::optional<std::size_t> index = device.metrics.find(m.name);
        if (!index) {
            spdlog::warn("DCMD for device {} refused: no metric {}; nothing written", id, m.name);
            return;
        }
        const MetricState& state = device.metrics.metrics()[*index];
        if (!state.settings.writable) {
            spdlog::warn("DCMD for device {} refused: metric {} is not writable; nothing written", id, m.name);
            return;
        }
        which.push_back(*index);
        writes.push_back({state.settings.address, m.value});
    }
    std::vector<std::string> readBack;
    // which, writes and readBack keep the same order, so item k of an answer belongs to metric
    // which[k].
    for (std::size_t i : which) readBack.push_back(device.metrics.addresses()[i]);
    device.link->writeThenRead(std::move(writes), std::move(readBack),
                               [this, &device, which](WriteOutcome w, ReadOutcome r) {
        if (stopped_) return;
        const std::string& id = device.settings->deviceId;
        // A failed write is logged and the read-back still used, so the host gets the metrics'
        // present state either way.
        if (w.error.status != CallStatus::ok) {
            spdlog::warn("DCMD for device {} not written: {}", id, w.error.text);
        } else {
            for (std::size_t k = 0; k < w.items.size() && k < which.size(); ++k)
                if (!w.items[k].empty())
                    spdlog::warn("DCMD for device {}: writing {} failed: {}", id,
                                 device.metrics.metrics()[which[k]].settings.name, w.items[k]);
        }
        if (r.error.status != CallStatus::ok) {
            spdlog::warn("DCMD for device {}: reading back failed: {}", id, r.error.text);
            return;
        }
        const std::uint64_t readAt = nowMs();
        // The returned changes are not used: the metrics of the command are published whether they
        // changed or not, as the answer to it. As apply() has stored the readings, the next scan
        // does not report the same change again.
        device.metrics.apply(r.items, readAt, &which);
        const std::string data = device.metrics.dataMetrics(which, false);
        if (born_ && device.born && publishDeviceData(device, data, readAt)) return;
        keep(device, which, readAt);
    });
}

}  // namespace tarnel::edge
