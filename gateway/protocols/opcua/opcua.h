// The OPC UA driver: one per endpoint URL text and security target, reading
// and writing the
// Value attribute of nodes, one or a batch at a time, through our OPC UA
// client. Service calls from many HTTP clients run at the same time on the
// one session; only the check-and-reconnect step is serialised, under the
// linked driver's lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/browser.h"
#include "core/connector.h"
#include "core/linked_driver.h"
#include "protocols/opcua/client/client.h"
#include "protocols/opcua/browse_walk.h"
#include "protocols/opcua/operation_limits.h"
#include "protocols/opcua/security_target.h"

namespace tarnel::opcua {

// Builds a client for the settings (NewClient in the daemon; tests put a
// scripted one in its place).
using ClientFactory = std::function<Error(const ClientSettings&, std::unique_ptr<Client>&)>;

class OpcUaDriver final : public LinkedDriver, public Browser {
public:
    // `requestLimit` bounds every service request of the driver's clients
    // and a call's wait for a reconnect under way.
    explicit OpcUaDriver(std::string url, ClientFactory factory = NewClient,
                         std::chrono::milliseconds requestLimit = ClientSettings{}.requestTimeout);
    // The same over a secure channel and as a user: every client the driver
    // builds, at the first connect and at each reconnect, gets `security`.
    OpcUaDriver(std::string url, OpcUaSecurity security, ClientFactory factory = NewClient,
                std::chrono::milliseconds requestLimit = ClientSettings{}.requestTimeout);

    ReadResult Read(const std::string& address) override;
    Error Write(const std::string& address, const Value& value) override;
    // Many nodes per Read or Write call, the calls cut at the server's
    // operation limits (read once per session) and, for writes, before a
    // node the call already writes. The session is taken once for the
    // batch; its calls run like any other on it. A call that fails in
    // transport (or that the server refuses whole, as the single forms
    // treat it) marks the session lost and the batch sends nothing more.
    std::vector<ReadResult> ReadMany(std::span<const std::string> addresses) override;
    std::vector<Error> WriteMany(std::span<const WriteItem> items) override;
    // The node's children, or the tree below it, for /browse.
    BrowseAnswer Browse(const BrowseQuery& query) override;

    // The endpoint URL exactly as the connect request gave it.
    const std::string URL;

    // Whether the driver serves the same policy, mode and user as `other`
    // (the store and the password aside).
    bool sameTarget(const OpcUaSecurity& other) const;
    // Whether the driver logs in with the password of `digest` (compared in
    // constant time; false when no digest could be made).
    bool holdsPassword(const PasswordDigest& digest) const;

private:
    Texts texts() const override;
    std::chrono::nanoseconds callWait() const override { return requestLimit_; }
    std::string deviceName() const override { return URL; }
    Error connectLink() override;
    // The client is there and still in the Connected state.
    bool linkUsable() const override;
    void closeLink() override;

    // The client to use for one call, reconnecting first when the driver is
    // not connected or its client has left the Connected state. A call waits
    // at most requestLimit_ for a reconnect already under way, then fails as
    // busy without sending anything.
    Error session(std::shared_ptr<Client>& out);
    // A service call on `used` failed in transport: the next call rebuilds.
    void markLost(const std::shared_ptr<Client>& used);
    // The built-in type of the node's value, learned once per node and
    // session; empty when it cannot be learned. A transport failure of the
    // look-up is returned as an error.
    Error nodeType(const std::shared_ptr<Client>& c, const NodeId& node, std::optional<BuiltinType>& out);

    // For a batch: the session's operation limits, read the first time a
    // batch needs them. A Read the server refuses, or results without
    // limits, give the defaults. The error is what each item of the batch
    // answers when the limits could not be had (the client left, or the
    // Read failed in transport: then the session is marked lost);
    // `prefix` names the batch's service ("OPC UA Read error").
    Error batchLimits(const std::shared_ptr<Client>& c, std::string_view prefix, OperationLimits& out);
    // For a browse: the Read size of batchLimits, and the nodes per Browse
    // request within the server's MaxNodesPerBrowse and
    // MaxBrowseContinuationPoints; read once per session.
    Error browseLimits(const std::shared_ptr<Client>& c, BrowseLimits& out);
    // For a batch write: the built-in types of `nodes`, each as nodeType
    // learns it, the unknown ones asked in Read calls of at most
    // `perRead` nodes. The error is what each item needing a type answers
    // when the look-up could not be made; then the session is marked lost
    // or the client left.
    Error nodeTypes(const std::shared_ptr<Client>& c, std::span<const NodeId> nodes, std::size_t perRead,
                    std::vector<std::optional<BuiltinType>>& out);

    ClientFactory factory_;
    const std::chrono::milliseconds requestLimit_;
    // The password stays here only to log in again at a reconnect; requests
    // are compared with its digest.
    const OpcUaSecurity security_;
    PasswordDigest passwordDigest_{};
    bool digestMade_ = false;

    // Both guarded by mu.
    std::shared_ptr<Client> client_;  // kept after Close and after a failed reconnect
    // Node text to its value's built-in type, for the current client only.
    std::map<std::string, BuiltinType> types_;
    // The server's operation limits, for the current client only.
    std::optional<OperationLimits> limits_;
    // The server's limits for browsing, for the current client only.
    std::optional<BrowseLimits> browseLimits_;
};

// Builds the driver and connects it.
CreateResult NewOpcUaDriver(const std::string& url, ClientFactory factory = NewClient);
CreateResult NewOpcUaDriver(const std::string& url, OpcUaSecurity security, ClientFactory factory = NewClient);

// The daemon's certificate store, set once at start; the rows made by
// opcuaRow() give it to every driver with a secure channel or a user.
void useCertificateStore(std::shared_ptr<security::PkiStore> store);

// The /connect connector of "opcua", with the process's certificate store.
// Identifiers:
//   opcua:<url>                            policy None, mode None, anonymous
//   opcua:<url>#<policy>/<mode>            another policy, anonymous
//   opcua:<url>#<policy>/<mode>/<username> as a user (also over None/None)
// e.g. opcua:opc.tcp://h:4840#Basic256Sha256/SignAndEncrypt/alice. The
// password is never part of it: a request for an identifier whose driver
// logs in with another password is refused (409, "the connection <id> is
// open with another password"), and so is one whose identifier is taken by
// a driver of another target.
ConnectPlan opcuaConnector(const ConnectReq& req, std::chrono::nanoseconds timeout);
// The same with a given store and client factory.
ConnectPlan opcuaConnector(const ConnectReq& req, std::shared_ptr<security::PkiStore> pki, ClientFactory factory);
// The row of "opcua": the connector, once the request names an endpoint URL
// and its security fields pass securityRefusal (400 otherwise).
ConnectorRow opcuaRow();
// The same with a given store and client factory (null store: secure
// targets are refused).
ConnectorRow opcuaRow(std::shared_ptr<security::PkiStore> pki, ClientFactory factory = NewClient);

}  // namespace tarnel::opcua
