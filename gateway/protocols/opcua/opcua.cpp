// The OPC UA driver record, its constructor and the /connect row.
#include "protocols/opcua/opcua.h"

#include <fmt/format.h>

#include <mutex>

namespace tarnel::opcua {
namespace {

std::mutex storeMu;
std::shared_ptr<security::PkiStore> processStore;  // guarded by storeMu

// Returns a copy of the pointer made under the lock, so the caller's store stays alive even if
// useCertificateStore replaces it meanwhile.
std::shared_ptr<security::PkiStore> certificateStore() {
    std::lock_guard lock(storeMu);
    return processStore;
}

// Whether the pooled driver may serve a request for `target`: the same
// policy, mode and user, and the same password.
AdmitFunc admitFor(std::string connID, std::string url, const OpcUaSecurity& target) {
    // The check keeps a digest, so the returned function does not carry the password itself.
    PasswordDigest digest{};
    const bool made = digestPassword(target.password, digest);
    OpcUaSecurity wanted;  // all but the password and the store
    wanted.policy = target.policy;
    wanted.mode = target.mode;
    wanted.username = target.username;
    return [connID = std::move(connID), url = std::move(url), wanted = std::move(wanted), digest,
            made](const DriverPtr& d) -> std::string {
        // Null when the pooled driver is of another kind, which is then refused like a different
        // URL.
        const auto* driver = dynamic_cast<const OpcUaDriver*>(d.get());
        if (driver == nullptr || driver->URL != url || !driver->sameTarget(wanted))
            return fmt::format("the connection {} is open with other security settings", connID);
        // A digest that could not be made on either side counts as a mismatch, so the pooled
        // connection is not shared on an unproven password.
        if (!made || !driver->holdsPassword(digest))
            return fmt::format("the connection {} is open with another password", connID);
        // The empty string admits the request; other text is the reason for refusal.
        return {};
    };
}

// Returns the first objection, or empty to accept. The store is asked for last, and only when the
// target is not plain.
std::string rowCheck(const ConnectReq& req, bool haveStore) {
    if (req.URL.empty()) return "OPC UA endpoint URL is required";
    if (std::string bad = securityRefusal(req); !bad.empty()) return bad;
    if (!haveStore && !securityOf(req, nullptr).plain())
        return "OPC UA security and users need the daemon's certificate store (--opcua-pki)";
    return {};
}

}  // namespace

OpcUaDriver::OpcUaDriver(std::string url, ClientFactory factory, std::chrono::milliseconds requestLimit)
    : OpcUaDriver(std::move(url), OpcUaSecurity{}, std::move(factory), requestLimit) {}

OpcUaDriver::OpcUaDriver(std::string url, OpcUaSecurity security, ClientFactory factory,
                         std::chrono::milliseconds requestLimit)
    : URL(std::move(url)), factory_(std::move(factory)), requestLimit_(requestLimit), security_(std::move(security)) {
    // Reads the member because the parameter has been moved from by now.
    digestMade_ = digestPassword(security_.password, passwordDigest_);
}

// Leaves the password out; admitFor compares that separately so it can give its own message.
bool OpcUaDriver::sameTarget(const OpcUaSecurity& other) const {
    return security_.policy == other.policy && security_.mode == other.mode && security_.username == other.username;
}

bool OpcUaDriver::holdsPassword(const PasswordDigest& digest) const {
    return digestMade_ && sameDigest(passwordDigest_, digest);
}

CreateResult NewOpcUaDriver(const std::string& url, ClientFactory factory) {
    return NewOpcUaDriver(url, OpcUaSecurity{}, std::move(factory));
}

CreateResult NewOpcUaDriver(const std::string& url, OpcUaSecurity security, ClientFactory factory) {
    auto d = std::make_shared<OpcUaDriver>(url, std::move(security), std::move(factory));
    // On failure the caller gets the error and no driver; the half-made one is released here.
    if (Error err = d->Connect()) return CreateResult{nullptr, err};
    return CreateResult{d, {}};
}

// Affects plans made from now on. Drivers already created keep the security settings they were
// given.
void useCertificateStore(std::shared_ptr<security::PkiStore> store) {
    std::lock_guard lock(storeMu);
    processStore = std::move(store);
}

ConnectPlan opcuaConnector(const ConnectReq& req, std::chrono::nanoseconds) {
    // Fetches the store on each call, so a request sees the one set at that moment.
    return opcuaConnector(req, certificateStore(), NewClient);
}

ConnectPlan opcuaConnector(const ConnectReq& req, std::shared_ptr<security::PkiStore> pki, ClientFactory factory) {
    // The URL and the security fields matter: the request's timeouts do not
    // reach the client, whose own limits are fixed. A plain target needs no
    // store.
    OpcUaSecurity target = securityOf(req, nullptr);
    if (!target.plain()) target.pki = std::move(pki);
    // The id and the admit check both read target, so they must come before it is moved into
    // `shared`.
    std::string id = connectionId(req.URL, target);
    AdmitFunc admit = admitFor(id, req.URL, target);
    // Copies of the connect function share this one object. It is const, and each call passes on a
    // copy, so connecting again starts from the same settings.
    auto shared = std::make_shared<const OpcUaSecurity>(std::move(target));
    return ConnectPlan{std::move(id),
                       [url = req.URL, shared, factory = std::move(factory)] {
                           return NewOpcUaDriver(url, *shared, factory);
                       },
                       std::move(admit)};
}

ConnectorRow opcuaRow() {
    // Both functions look the store up when they run, so the row may be built before
    // useCertificateStore is called.
    return ConnectorRow{[](const ConnectReq& req, std::chrono::nanoseconds timeout) { return opcuaConnector(req, timeout); },
                        [](const ConnectReq& req) { return rowCheck(req, certificateStore() != nullptr); }};
}

ConnectorRow opcuaRow(std::shared_ptr<security::PkiStore> pki, ClientFactory factory) {
    // Taken before pki is moved into the first function below. Here the store is fixed when the
    // row is built.
    const bool haveStore = pki != nullptr;
    return ConnectorRow{[pki = std::move(pki), factory = std::move(factory)](const ConnectReq& req,
                                                                             std::chrono::nanoseconds) {
                            return opcuaConnector(req, pki, factory);
                        },
                        [haveStore](const ConnectReq& req) { return rowCheck(req, haveStore); }};
}

}  // namespace tarnel::opcua
