// Our OPC UA client over opc.tcp: one TCP connection, one secure channel
// with security policy None, one anonymous session. Service calls may come
// from many threads at once: each request is sent as it comes and its
// response is matched to it by request handle. A watch on the connection
// moves the state to Disconnected when the socket or the channel breaks;
// the client never reconnects by itself, its owner builds a new one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocols/opcua/encoding/types.h"
#include "util/error.h"

namespace tarnel::opcua {

enum class ConnState { Closed, Connected, Connecting, Disconnected, Reconnecting };

// The standard's MessageSecurityMode values.
enum class SecurityMode : std::uint32_t { Invalid = 0, None = 1, Sign = 2, SignAndEncrypt = 3 };

struct ClientSettings {
    std::string url;                                    // opc.tcp://host[:port][/path]
    SecurityMode securityMode = SecurityMode::None;     // only None is supported
    std::chrono::milliseconds connectTimeout{10'000};   // TCP connect
    std::chrono::milliseconds requestTimeout{10'000};   // every service request
    std::uint32_t channelLifetimeMs = 3'600'000;        // requested secure-channel lifetime
    double sessionTimeoutMs = 20 * 60 * 1000.0;         // requested session timeout
};

// TimestampsToReturn.
enum class Timestamps : std::uint32_t { Source = 0, Server = 1, Both = 2, Neither = 3 };

inline constexpr std::uint32_t kAttributeValue = 13;
inline constexpr std::uint32_t kAttributeDataType = 14;

struct ReadValueId {
    NodeId node;
    std::uint32_t attribute = kAttributeValue;
    // No index range and the default data encoding are always sent.
};

struct WriteValue {
    NodeId node;
    std::uint32_t attribute = kAttributeValue;
    DataValue value;  // sent as given: only the fields set are encoded
};

class Client {
public:
    virtual ~Client() = default;

    // Opens TCP, the secure channel and an activated session, then reads
    // the server's namespace array. On failure everything opened is closed
    // again and the state is Closed.
    virtual Error Connect() = 0;
    virtual ConnState State() const = 0;
    // Closes the session, the channel and the socket; harmless when closed.
    virtual Error Close() = 0;

    // One Read request: maximum age `maxAge`, the timestamps asked for.
    // A transport failure, a time-out or a service fault is an error; a
    // bad status of a single node is in its DataValue.
    virtual Error Read(const std::vector<ReadValueId>& nodes, double maxAge, Timestamps timestamps,
                       std::vector<DataValue>& results) = 0;
    // One Write request; one status code per node in `results`.
    virtual Error Write(const std::vector<WriteValue>& nodes, std::vector<StatusCode>& results) = 0;

    // The namespace array read after connecting.
    virtual std::vector<std::string> Namespaces() const = 0;
};

// Checks the settings (the URL's scheme and form, the security mode) and
// builds a client in the Closed state; nothing is sent.
Error NewClient(const ClientSettings& settings, std::unique_ptr<Client>& out);

}  // namespace tarnel::opcua
