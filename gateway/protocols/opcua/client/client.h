// Our OPC UA client over opc.tcp: one TCP connection, one secure channel
// with security policy None, one anonymous session. Service calls may come
// from many threads at once: each request is sent as it comes and its
// response is matched to it by request id and request handle. A watch on
// the connection moves the state to Disconnected when the socket or the
// channel breaks; the client never reconnects by itself, its owner builds a
// new one.
//
// Endpoint URLs: scheme://host[:port][/path], the host an IPv6 address in
// brackets or a name or IPv4 address, the port 4840 when none is given.
// NewClient checks only this form, so any scheme passes it; Connect refuses
// every scheme but opc.tcp (in any case) with "opcua: unsupported URL
// scheme ...". The URL text as given is the endpoint URL named in Hello and
// CreateSession.
//
// What the client sends: Hello with protocol version 0 and the buffer and
// message limits below; OpenSecureChannel with policy None, mode None and
// the requested lifetime, renewed at 75% of the lifetime the server grants;
// CreateSession as application "urn:tarnel:gateway" ("tarnel gateway"),
// type Client, with a 32-byte nonce, the requested session timeout and no
// response size limit; ActivateSession with an anonymous identity token
// whose policy id is the one of the first endpoint with mode None and
// policy None that offers anonymous users ("Anonymous" when none does) and
// locale "en-us"; then a Read of the namespace array (i=2255). Every
// request header carries the session's authentication token, the time, a
// request handle of its own, no diagnostics and the request time limit as
// its timeout hint. While connected, a Read of the server state (i=2259)
// goes out whenever no request was sent for the keep-alive interval: it
// keeps the session alive and finds a server that stopped answering.
//
// Error texts begin "opcua: " except the network layer's own ("dial tcp
// 127.0.0.1:4840: connect: Connection refused", "read tcp ...: EOF"). A
// ServiceFault or a bad service result reads "opcua: <Service> request
// failed: <status text>", a time-out "opcua: <Service> request timed out
// after 10s", an Error message from the server "opcua: the server ended the
// connection: <status text> (<reason>)", an aborted response "opcua: the
// server aborted the <Service> response: <status text> (<reason>)".
//
// Counters in the process variables (/debug/vars):
//   opcua_requests          requests written to the wire (connect steps,
//                           renewals and keep-alives included)
//   opcua_errors_timeout    requests that got no response in time
//   opcua_errors_transport  requests that failed because the connection
//                           failed, closed or was refused
//   opcua_errors_service    ServiceFaults, bad service results and
//                           responses that could not be decoded
//   opcua_clients_connected clients in the Connected state now
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocols/opcua/client/messages.h"
#include "protocols/opcua/client/security/pki_store.h"
#include "protocols/opcua/client/security_mode.h"
#include "protocols/opcua/client/security/secret_bytes.h"
#include "protocols/opcua/encoding/types.h"
#include "util/error.h"

namespace tarnel::opcua {

// Closed: new, or after Close or a failed Connect. Connecting: inside
// Connect. Connected: the session is up. Disconnected: the connection or
// the channel broke; Close it and build a new client (it never reconnects
// by itself).
enum class ConnState { Closed, Connected, Connecting, Disconnected };


struct ClientSettings {
    std::string url;                                    // opc.tcp://host[:port][/path]
    // The secure channel: a policy by its short name ("None",
    // "Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss")
    // and a mode; None goes with None only.
    std::string securityPolicy = "None";
    SecurityMode securityMode = SecurityMode::None;
    // The user: anonymous when the name is empty.
    std::string username;
    security::SecretString password;
    // Our certificate and the trust in servers' certificates; needed unless
    // policy None and anonymous.
    std::shared_ptr<security::PkiStore> pki;
    std::chrono::milliseconds connectTimeout{10'000};   // TCP connect
    std::chrono::milliseconds requestTimeout{10'000};   // every service request
    std::uint32_t channelLifetimeMs = 3'600'000;        // requested secure-channel lifetime
    double sessionTimeoutMs = 20 * 60 * 1000.0;         // requested session timeout
    // A keep-alive Read goes out when nothing was sent for this long (at
    // most half the session timeout the server grants); zero: never.
    std::chrono::milliseconds keepAliveInterval{30'000};
    // Announced in Hello: the largest chunk we receive and send, and the
    // largest response (bytes of its body, and chunks) we accept.
    std::uint32_t receiveBufferSize = 65536;
    std::uint32_t sendBufferSize = 65536;
    std::uint32_t maxMessageSize = 16 * 1024 * 1024;
    std::uint32_t maxChunkCount = 4096;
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
    // the server's namespace array, which must be a list of strings. On
    // failure everything opened is closed again and the state is Closed.
    // Fails on a client that is Connected or Connecting; a Disconnected one
    // is cleaned up and connects anew.
    virtual Error Connect() = 0;
    virtual ConnState State() const = 0;
    // Closes the session (waiting at most 2 s for the server's answer), the
    // channel and the socket; harmless when closed. Requests still waiting
    // fail with "opcua: client closed".
    virtual Error Close() = 0;

    // One Read request: maximum age `maxAge`, the timestamps asked for.
    // A transport failure, a time-out or a service fault is an error; a
    // bad status of a single node is in its DataValue.
    virtual Error Read(const std::vector<ReadValueId>& nodes, double maxAge, Timestamps timestamps,
                       std::vector<DataValue>& results) = 0;
    // One Write request; one status code per node in `results`.
    virtual Error Write(const std::vector<WriteValue>& nodes, std::vector<StatusCode>& results) = 0;
    // One Browse request (the default view) with at most
    // `maxReferencesPerNode` references per node in one answer (0: the
    // server chooses); one result per node, with a continuation point when
    // more references wait.
    virtual Error Browse(const std::vector<msg::BrowseDescription>& nodes, std::uint32_t maxReferencesPerNode,
                         std::vector<msg::BrowseResult>& results);
    // One BrowseNext request: the next references of each continuation
    // point, or, with `release`, frees them on the server.
    virtual Error BrowseNext(bool release, const std::vector<ByteString>& continuationPoints,
                             std::vector<msg::BrowseResult>& results);
};

// Checks the settings (the URL's form, the security mode, positive time
// limits, buffers of at least 8192 bytes) and builds a client in the
// Closed state; nothing is sent.
Error NewClient(const ClientSettings& settings, std::unique_ptr<Client>& out);

}  // namespace tarnel::opcua
