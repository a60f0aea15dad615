/*
 * Keeps one MQTT connection going from a network thread and reports sessions and messages through
 * callbacks. start() sets the client up, then run() repeats connect, loop and backoff until stop()
 * is called. Each attempt goes through connectOnce(), which claims a bdSeq and sets the will
 * before CONNECT; the session counts as up once onConnect() sees the broker accept it. Other
 * threads steer the loop through flags guarded by mu_, while publish() hands messages to
 * libmosquitto directly. The connect and message callbacks run inside mosquitto_loop(), so they
 * use the network thread's fields without a lock.
 */
#include "edge/mqtt/mqtt_link.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarnel::edge {

namespace {

std::once_flag libraryReady;

std::string mosquittoText(int rc) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    return mosquitto_strerror(rc);
}

}  // namespace

MqttLink::MqttLink(MqttLinkSettings settings, BdSeqStore& bdSeq, std::function<std::string(std::uint8_t)> willPayload,
                   MqttEvents events)
    : settings_(std::move(settings)), bdSeq_(bdSeq), willPayload_(std::move(willPayload)), events_(std::move(events)) {}

MqttLink::~MqttLink() {
    stop();
    if (mosq_) mosquitto_destroy(mosq_);
}

bool MqttLink::start(std::string& error) {
    std::call_once(libraryReady, [] { mosquitto_lib_init(); });
    // The true asks for a clean session, so the broker keeps no subscriptions between connections;
    // the this pointer comes back to the callbacks as self.
    mosq_ = mosquitto_new(settings_.clientId.c_str(), true, this);
    if (!mosq_) {
        error = "cannot make the MQTT client: " + std::string(std::strerror(errno));
        return false;
    }
    // Needed because publish() is called from a thread other than the one running
    // mosquitto_loop().
    mosquitto_threaded_set(mosq_, true);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, settings_.version == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(mosq_, &MqttLink::onConnect);
    mosquitto_message_callback_set(mosq_, &MqttLink::onMessage);
    mosquitto_publish_callback_set(mosq_, &MqttLink::onPublish);
    if (!settings_.username.empty()) {
        const char* password = settings_.password.empty() ? nullptr : settings_.password.c_str();
        if (int rc = mosquitto_username_pw_set(mosq_, settings_.username.c_str(), password); rc != MOSQ_ERR_SUCCESS) {
            error = "MQTT user name refused: " + mosquittoText(rc);
            return false;
        }
    }
    if (settings_.tls) {
        const char* caFile = settings_.caFile.empty() ? nullptr : settings_.caFile.c_str();
        // mosquitto_tls_set() needs a CA file or a CA directory; without a configured file the
        // system's directory is used.
        const char* caPath = caFile ? nullptr : "/etc/ssl/certs";
        const char* cert = settings_.certFile.empty() ? nullptr : settings_.certFile.c_str();
        const char* key = settings_.keyFile.empty() ? nullptr : settings_.keyFile.c_str();
        if (int rc = mosquitto_tls_set(mosq_, caFile, caPath, cert, key, nullptr); rc != MOSQ_ERR_SUCCESS) {
            error = "MQTT TLS settings refused: " + mosquittoText(rc);
            return false;
        }
    }
    backoff_ = settings_.firstBackoff;
    // An exception that left the thread function would end the process; caught here, it ends the
    // link's thread alone, and no further connection is tried.
    thread_ = std::thread([this] {
        try {
            run();
        } catch (const std::exception& e) {
            spdlog::critical("MQTT network thread stopped: {}", e.what());
        }
    });
    return true;
}

bool MqttLink::publish(const std::string& topic, const std::string& payload, int qos, bool retain) {
    {
        std::lock_guard lock(mu_);
        if (!tcpUp_ || stopping_) return false;
    }
    int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                               retain);
    // True means that libmosquitto took the message, not that the broker received it.
    return rc == MOSQ_ERR_SUCCESS;
}

void MqttLink::endSession() {
    std::lock_guard lock(mu_);
    endRequested_ = true;
    wake_.notify_all();
}

void MqttLink::stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        wake_.notify_all();
    }
    // mu_ is released before the join, because run() takes it to see stopping_.
    if (thread_.joinable()) thread_.join();
}

void MqttLink::sleepFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    // Stopping cuts the wait short; a request to end the session is picked up when the wait is
    // over.
    wake_.wait_for(lock, d, [this] { return stopping_; });
}

// One CONNECT: a new bdSeq is recorded, the will made with it, then the TCP
// connection opened and CONNECT sent. A connection that cannot be opened
// sends no CONNECT, so its number is given back.
bool MqttLink::connectOnce() {
    std::uint8_t number = 0;
    std::string error;
    if (!bdSeq_.claimNext(number, error)) {
        spdlog::error("{}; not connecting to the MQTT broker until it can be written", error);
        return false;
    }
    const std::string will = willPayload_(number);
    // The will travels inside CONNECT, so it must be set before mosquitto_connect(). It is sent
    // with QoS 1 and not retained.
    int rc = mosquitto_will_set(mosq_, settings_.willTopic.c_str(), static_cast<int>(will.size()), will.data(), 1, false);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_connect(mosq_, settings_.host.c_str(), settings_.port, static_cast<int>(settings_.keepalive.count()));
    if (rc != MOSQ_ERR_SUCCESS) {
        bdSeq_.giveBack();
        spdlog::warn("MQTT broker {}:{} unreachable: {}; next attempt in {} ms", settings_.host, settings_.port,
                     mosquittoText(rc), backoff_.count());
        return false;
    }
    sessionBdSeq_ = number;
    ++session_;
    std::lock_guard lock(mu_);
    tcpUp_ = true;
    return true;
}

void MqttLink::run() {
    bool connected = false;
    for (;;) {
        bool stopping = false, endRequested = false;
        {
            std::lock_guard lock(mu_);
            stopping = stopping_;
            endRequested = endRequested_;
            endRequested_ = false;
        }
        if (stopping || endRequested) {
            if (connected) closeSession();
            connected = false;
            if (stopping) return;
            backoff_ = settings_.firstBackoff;
            sleepFor(settings_.firstBackoff);
            continue;
        }
        if (!connected) {
            connected = connectOnce();
            if (!connected) {
                sleepFor(backoff_);
                // With the default 500 ms and 30 s the waits are 500, 1000, 2000, 4000, 8000,
                // 16000 and then 30000 ms.
                backoff_ = std::min(backoff_ * 2, settings_.maxBackoff);
                continue;
            }
        }
        // Returns after about 100 ms at most when idle, which bounds how long a stop or end
        // request waits to be seen.
        int rc = mosquitto_loop(mosq_, 100, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            {
                std::lock_guard lock(mu_);
                tcpUp_ = false;
            }
            mosquitto_disconnect(mosq_);
            connected = false;
            if (sessionUp_) {
                sessionUp_ = false;
                spdlog::warn("MQTT session {} lost: {}", session_, mosquittoText(rc));
                events_.sessionDown(session_);
            } else {
                spdlog::warn("MQTT connection to {}:{} closed before the session began: {}", settings_.host,
                             settings_.port, mosquittoText(rc));
            }
            sleepFor(backoff_);
            backoff_ = std::min(backoff_ * 2, settings_.maxBackoff);
        }
    }
}

// Publishes the death certificate, waits for its acknowledgement, then
// sends DISCONNECT, so that the broker drops the will.
void MqttLink::closeSession() {
    // One deadline of 2 s covers both the wait for the acknowledgement and the sending of
    // DISCONNECT.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    const std::string death = sessionUp_ ? willPayload_(sessionBdSeq_) : std::string();
    if (!death.empty()) {
        deathAcked_ = false;
        int mid = 0;
        if (mosquitto_publish(mosq_, &mid, settings_.willTopic.c_str(), static_cast<int>(death.size()), death.data(),
                              1, false) == MOSQ_ERR_SUCCESS) {
            // The acknowledgement is handled within mosquitto_loop() on this thread, so deathMid_
            // is set before onPublish() can compare it.
            deathMid_ = mid;
            while (!deathAcked_ && std::chrono::steady_clock::now() < deadline)
                if (mosquitto_loop(mosq_, 50, 1) != MOSQ_ERR_SUCCESS) break;
        }
        deathMid_ = -1;
    }
    {
        std::lock_guard lock(mu_);
        tcpUp_ = false;
    }
    mosquitto_disconnect(mosq_);
    // Lets the DISCONNECT go out; the loop ends with "no connection".
    while (std::chrono::steady_clock::now() < deadline && mosquitto_loop(mosq_, 50, 1) == MOSQ_ERR_SUCCESS) {
    }
    if (sessionUp_) {
        sessionUp_ = false;
        events_.sessionDown(session_);
    }
}

void MqttLink::onConnect(struct mosquitto* mosq, void* self, int rc) {
    auto* link = static_cast<MqttLink*>(self);
    // A refusal does not give the bdSeq back, as CONNECT has already been sent with it. The loop
    // then fails and run() tries again after the backoff.
    if (rc != 0) {
        spdlog::error("MQTT broker refused the connection: {}", mosquitto_connack_string(rc));
        mosquitto_disconnect(mosq);
        return;
    }
    for (const std::string& topic : link->settings_.subscriptions) mosquitto_subscribe(mosq, nullptr, topic.c_str(), 1);
    link->sessionUp_ = true;
    // The backoff is reset on acceptance and not when TCP opens, so a broker that keeps refusing
    // is asked less and less often.
    link->backoff_ = link->settings_.firstBackoff;
    spdlog::info("MQTT session {} up with {}:{} (bdSeq {})", link->session_, link->settings_.host,
                 link->settings_.port, link->sessionBdSeq_);
    link->events_.sessionUp(link->session_, link->sessionBdSeq_);
}

void MqttLink::onMessage(struct mosquitto*, void* self, const struct mosquitto_message* msg) {
    auto* link = static_cast<MqttLink*>(self);
    // msg belongs to libmosquitto and is freed after the callback, so topic and payload are
    // copied. The payload is binary and may hold zero bytes, hence the explicit length.
    link->events_.message(std::string(msg->topic),
                          std::string(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen)));
}

void MqttLink::onPublish(struct mosquitto*, void* self, int mid) {
    auto* link = static_cast<MqttLink*>(self);
    // Other messages are reported here too; deathMid_ is -1 unless a death is waiting, and a
    // message id is never negative.
    if (mid == link->deathMid_) link->deathAcked_ = true;
}

}  // namespace tarnel::edge
