// The broker link: one libmosquitto client driven by a network thread of its
// own. Each CONNECT carries a will made anew with the next bdSeq, and the
// link reconnects by itself, with a backoff, after a lost connection;
// libmosquitto's own reconnect is not used, since it would send the old will.
// Events are handed to callbacks on the network thread: they must only post
// the event to the thread that owns the session state.
#pragma once

#include "edge/sparkplug/bdseq_store.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace tarnel::edge {

struct MqttLinkSettings {
    std::string host;
    std::uint16_t port = 1883;
    bool tls = false;
    int version = 4;  // 4: MQTT 3.1.1, 5: MQTT 5
    std::string clientId;
    std::string username, password;
    std::string caFile, certFile, keyFile;
    std::chrono::seconds keepalive{30};
    std::string willTopic;
    std::vector<std::string> subscriptions;  // QoS 1, made before the session is reported up
    std::chrono::milliseconds firstBackoff{500};
    std::chrono::milliseconds maxBackoff{30000};
};

struct MqttEvents {
    // The broker accepted a CONNECT carrying the will with `bdSeq`;
    // `session` numbers the sessions of this link.
    std::function<void(std::uint64_t session, std::uint8_t bdSeq)> sessionUp;
    std::function<void(std::uint64_t session)> sessionDown;
    std::function<void(std::string topic, std::string payload)> message;
};

class MqttLink {
public:
    // willPayload(bdSeq) gives the NDEATH payload for that number; it is
    // called on the network thread.
    MqttLink(MqttLinkSettings settings, BdSeqStore& bdSeq, std::function<std::string(std::uint8_t)> willPayload,
             MqttEvents events);
    ~MqttLink();
    MqttLink(const MqttLink&) = delete;
    MqttLink& operator=(const MqttLink&) = delete;

    // Sets up the client and starts the network thread; false with `error`
    // when the client cannot be made (bad TLS files, no memory).
    bool start(std::string& error);

    // Queues a message; false when there is no connection to queue it on.
    bool publish(const std::string& topic, const std::string& payload, int qos = 0, bool retain = false);

    // Ends the current session on purpose: publishes the death certificate
    // (QoS 1) on the will topic, waits for its acknowledgement (at most 2 s),
    // disconnects, and connects again after the first backoff.
    void endSession();

    // Like endSession without the reconnect (no death when there is no
    // session), then stops the network thread. Safe to call twice.
    void stop();

private:
    void run();
    bool connectOnce();
    void closeSession();
    void sleepFor(std::chrono::milliseconds d);

    static void onConnect(struct mosquitto*, void* self, int rc);
    static void onMessage(struct mosquitto*, void* self, const struct mosquitto_message* msg);
    static void onPublish(struct mosquitto*, void* self, int mid);

    MqttLinkSettings settings_;
    BdSeqStore& bdSeq_;
    std::function<std::string(std::uint8_t)> willPayload_;
    MqttEvents events_;
    struct mosquitto* mosq_ = nullptr;
    std::thread thread_;

    std::mutex mu_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool endRequested_ = false;
    bool tcpUp_ = false;           // guarded by mu_: a publish needs a connection
    bool sessionUp_ = false;       // network thread only
    std::uint64_t session_ = 0;    // network thread only
    std::uint8_t sessionBdSeq_ = 0;
    int deathMid_ = -1;            // network thread only
    bool deathAcked_ = false;
    std::chrono::milliseconds backoff_{0};
};

}  // namespace tarnel::edge
