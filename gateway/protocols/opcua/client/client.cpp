// The session behind the Client interface: Connect's steps, the services
// the driver calls, Close, and the state with its gauge.
#include "protocols/opcua/client/client.h"

#include <algorithm>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "core/debug_vars.h"
#include "protocols/opcua/client/channel.h"
#include "protocols/opcua/client/connect_security.h"
#include "protocols/opcua/client/security/secure_random.h"
#include "protocols/opcua/client/session_security.h"
#include "protocols/opcua/client/messages.h"
#include "protocols/opcua/client/session_steps.h"
#include "protocols/opcua/client/texts.h"
#include "protocols/opcua/client/url.h"

namespace tarnel::opcua {
namespace {

// Opens, uses and ends one OPC UA session over a secure channel. Connect builds a channel and a
// session apart from the members, runs the handshake on them and publishes the pair under mu_ once
// it has succeeded. Read, Write, Browse and BrowseNext then take a share of that pair and go
// through callService, which fills the header and sorts out faults. The channel reports a broken
// connection to the StateCell alone, so a lost channel stays in place until Close or the next
// Connect removes it. Connect and Close exclude each other through lifeMu_, which is taken before
// mu_.
bool isBad(StatusCode code) { return (code & 0x80000000u) != 0; }

// An upper limit: a shorter request time limit wins over it in closeSession.
constexpr std::chrono::milliseconds kCloseSessionWait{2000};

// The gauge is looked up once, on first use, and the reference is kept for later calls.
std::atomic<std::int64_t>& serviceErrors() {
    static auto& g = debugvars::gauge("opcua_errors_service");
    return g;
}

// The state, shared with the channel's loss notice; keeps the gauge of
// connected clients right on every change.
class StateCell {
public:
    StateCell() : connected_(debugvars::gauge("opcua_clients_connected")) {}

    ConnState get() const {
        std::lock_guard lock(mu_);
        return state_;
    }
    void set(ConnState s) {
        std::lock_guard lock(mu_);
        move(s);
    }
    // The channel broke: Connected becomes Disconnected; other states stay.
    void lost() {
        // Runs from the channel's notice and from the end of Connect. A second call finds
        // Disconnected and does nothing, and a late notice after Close finds Closed and leaves it.
        std::lock_guard lock(mu_);
        if (state_ == ConnState::Connected) move(ConnState::Disconnected);
    }

private:
    // The caller holds mu_. The gauge changes just when Connected is entered or left: Connected to
    // Connected adds nothing, Connecting to Closed takes nothing away. Writing state_ anywhere
    // else would let the count drift.
    void move(ConnState s) {
        if (state_ == ConnState::Connected && s != ConnState::Connected) connected_.fetch_sub(1);
        if (state_ != ConnState::Connected && s == ConnState::Connected) connected_.fetch_add(1);
        state_ = s;
    }

    mutable std::mutex mu_;
    ConnState state_ = ConnState::Closed;
    std::atomic<std::int64_t>& connected_;
};

// What every request header needs from the session.
struct SessionInfo {
    // Guards the token alone: it is written during Connect while header() may be called from
    // several threads later. The handle is atomic, and timeoutHint is set before the session is
    // shared.
    std::mutex mu;
    // Empty until CreateSession has been answered, so that first request goes out without a token.
    NodeId authenticationToken;
    std::atomic<std::uint32_t> nextHandle{1};
    std::uint32_t timeoutHint = 0;

    msg::RequestHeader header() {
        msg::RequestHeader h;
        {
            std::lock_guard lock(mu);
            h.authenticationToken = authenticationToken;
        }
        h.timestamp = msg::now();
        h.requestHandle = nextHandle.fetch_add(1);
        // Zero is skipped when the counter wraps: after 4294967295 the fetch gives 0, and the
        // second fetch gives 1.
        if (h.requestHandle == 0) h.requestHandle = nextHandle.fetch_add(1);
        h.returnDiagnostics = 0;
        h.timeoutHint = timeoutHint;
        return h;
    }
};

// One service call on `channel`: the request with a fresh header, then the
// response or the ServiceFault.
template <typename Req, typename Resp>
Error callService(SecureChannel& channel, SessionInfo& session, Req& req, Resp& resp,
                  std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    // The header is written into the caller's request, since the handle is compared with the
    // response's further down.
    req.header = session.header();
    // The server is told the same limit the channel waits for. On close with a request limit of 10
    // s both are 2000 ms; with a limit of 500 ms both are 500.
    if (timeout) req.header.timeoutHint = static_cast<std::uint32_t>(timeout->count());
    std::vector<std::uint8_t> raw;
    // A failure of the channel itself returns before the service gauge is touched; what is counted
    // below had an answer that arrived.
    if (Error err = channel.call(Req::kName, msg::encodeBody(req), raw, timeout)) return err;
    msg::Answer<Resp> answer;
    if (Error err = msg::decodeAnswer(raw, answer)) {
        serviceErrors().fetch_add(1);
        return err;
    }
    // A fault may carry status 0, which reads as good. It is then reported as 0x80000000, a plain
    // bad status, so that the error text does not name a success.
    StatusCode result = answer.fault ? answer.fault->header.serviceResult : answer.response.header.serviceResult;
    if (answer.fault || isBad(result)) {
        serviceErrors().fetch_add(1);
        return text::serviceFailed(Req::kName, answer.fault && result == 0 ? 0x80000000u : result);
    }
    // Checked after the fault, so a fault is reported as such whatever handle it carries. A
    // mismatch drops the whole response.
    if (answer.response.header.requestHandle != req.header.requestHandle) {
        serviceErrors().fetch_add(1);
        return Error::failure(fmt::format("opcua: {} response carries request handle {}, expected {}", Req::kName,
                                          answer.response.header.requestHandle, req.header.requestHandle));
    }
    // The caller's resp is written here and nowhere earlier, so it stays as it was on every error.
    resp = std::move(answer.response);
    return {};
}

std::string randomBytes(std::size_t n) {
    // One generator per thread, seeded on the thread's first call, so no lock is needed.
    // connectSteps uses these bytes when there are no channel credentials.
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
}

class ClientImpl final : public Client {
public:
    ClientImpl(ClientSettings settings, EndpointUrl url)
        : settings_(std::move(settings)), url_(std::move(url)), state_(std::make_shared<StateCell>()) {}

    // Ends the session and the channel and sets Closed, which also takes a connected client out of
    // the gauge.
    ~ClientImpl() override { Close(); }

    Error Connect() override;
    ConnState State() const override { return state_->get(); }
    Error Close() override;
    Error Read(const std::vector<ReadValueId>& nodes, double maxAge, Timestamps timestamps,
               std::vector<DataValue>& results) override;
    Error Write(const std::vector<WriteValue>& nodes, std::vector<StatusCode>& results) override;
    Error Browse(const std::vector<msg::BrowseDescription>& nodes, std::uint32_t maxReferencesPerNode,
                 std::vector<msg::BrowseResult>& results) override;
    Error BrowseNext(bool release, const std::vector<ByteString>& continuationPoints,
                     std::vector<msg::BrowseResult>& results) override;

private:
    // setup is null for a plain connect. The two last parameters are filled as soon as
    // CreateSession succeeds, so Connect can tell after a later failure that the server holds a
    // session to be closed.
    Error connectSteps(SecureChannel& channel, SessionInfo& session, const SecuritySetup* setup, bool& sessionCreated,
                       double& sessionTimeoutMs);
    // The identity token of ActivateSession.
    Error identityToken(const msg::CreateSessionResponse& created, const SecuritySetup* setup, ExtensionObject& out);
    void closeSession(SecureChannel& channel, SessionInfo& session);
    // The channel and session of the current connection, or an error.
    Error current(std::shared_ptr<SecureChannel>& channel, std::shared_ptr<SessionInfo>& session) const;
    // One service call on the current session.
    template <typename Req, typename Resp>
    Error callOnSession(Req& req, Resp& resp) const {
        std::shared_ptr<SecureChannel> channel;
        std::shared_ptr<SessionInfo> session;
        if (Error err = current(channel, session)) return err;
        return callService(*channel, *session, req, resp);
    }

    const ClientSettings settings_;
    const EndpointUrl url_;
    // Shared so that the channel's notice can hold a weak reference to it instead of to the
    // client.
    std::shared_ptr<StateCell> state_;

    std::mutex lifeMu_;  // one Connect or Close at a time

    // Held just to copy or swap the pointers, never across network work; otherwise a slow connect
    // or close would block every service call.
    mutable std::mutex mu_;  // guards what follows
    std::shared_ptr<SecureChannel> channel_;
    std::shared_ptr<SessionInfo> session_;
    // Picks the error text when there is no channel: "not connected" before the first success,
    // "closed" after it. A failed first Connect leaves it false.
    bool everConnected_ = false;
};

Error ClientImpl::current(std::shared_ptr<SecureChannel>& channel, std::shared_ptr<SessionInfo>& session) const {
    std::lock_guard lock(mu_);
    if (!channel_) return everConnected_ ? text::closed() : text::notConnected();
    channel = channel_;
    session = session_;
    return {};
}

Error ClientImpl::Connect() {
    // A second Connect waits for the first. It then gets the already-connected error if the
    // connection stands, or starts anew if the first one failed.
    std::lock_guard life(lifeMu_);
    ConnState now = state_->get();
    if (now == ConnState::Connected || now == ConnState::Connecting) return text::alreadyConnected();
    // Refused before anything changes, so the state and a leftover channel stay as they are.
    if (!url_.isOpcTcp()) return text::unsupportedScheme(url_.text, url_.scheme);

    std::shared_ptr<SecureChannel> old;
    {
        std::lock_guard lock(mu_);
        // Moving leaves channel_ null, so service calls fail at once until the new pair is
        // published. The old channel is closed outside the lock, and no CloseSession is sent over
        // it.
        old = std::move(channel_);
        session_.reset();
    }
    if (old) old->close();

    state_->set(ConnState::Connecting);
    ChannelOptions opt;
    opt.endpointUrl = url_.text;
    opt.tcpAddress = url_.tcpAddress();
    opt.connectTimeout = settings_.connectTimeout;
    opt.requestTimeout = settings_.requestTimeout;
    opt.requestedLifetimeMs = settings_.channelLifetimeMs;
    opt.receiveBufferSize = settings_.receiveBufferSize;
    opt.sendBufferSize = settings_.sendBufferSize;
    opt.maxMessageSize = settings_.maxMessageSize;
    opt.maxChunkCount = settings_.maxChunkCount;
    // The weak reference lets a notice that comes after the client's end find nothing and do
    // nothing.
    opt.onLost = [cell = std::weak_ptr<StateCell>(state_)](const Error&) {
        if (auto c = cell.lock()) c->lost();
    };
    std::optional<SecuritySetup> setup;
    if (!plainConnect(settings_)) {
        // Copied before opt.security is set, so discovery runs without credentials. Its failure
        // comes back as an error of prepareSecurity, and the state needs no notice from it.
        ChannelOptions discovery = opt;
        discovery.onLost = nullptr;
        setup.emplace();
        if (Error err = prepareSecurity(settings_, discovery, *setup)) {
            state_->set(ConnState::Closed);
            return err;
        }
        // Null for a user login over policy None: setup then exists for the identity token while
        // the channel itself has no credentials.
        opt.security = setup->credentials;
    }
    auto channel = SecureChannel::make(std::move(opt));
    auto session = std::make_shared<SessionInfo>();
    session->timeoutHint = static_cast<std::uint32_t>(settings_.requestTimeout.count());

    bool sessionCreated = false;
    double sessionTimeoutMs = 0;
    Error err = channel->open();
    if (!err) err = connectSteps(*channel, *session, setup ? &*setup : nullptr, sessionCreated, sessionTimeoutMs);
    if (err) {
        // CloseSession goes out only if the server made a session and can still be reached. A
        // refused ActivateSession, for example, would otherwise leave that session open until its
        // timeout.
        if (sessionCreated && !channel->lost()) closeSession(*channel, *session);
        channel->close();
        state_->set(ConnState::Closed);
        return err;
    }
    {
        // Both pointers change under one lock, so a caller never pairs a new channel with an old
        // session. Calls can get through from here on, slightly before the state says Connected.
        std::lock_guard lock(mu_);
        channel_ = channel;
        session_ = session;
        everConnected_ = true;
    }
    std::chrono::milliseconds interval = settings_.keepAliveInterval;
    // The interval is at most half the granted timeout: 30 s stays 30 s with 20 minutes granted,
    // and becomes 20 s with 40 s granted. Below 2 ms the half would round to zero and switch
    // keep-alives off, so the setting is left alone.
    if (sessionTimeoutMs >= 2) {
        interval = std::min(interval, std::chrono::milliseconds(static_cast<std::int64_t>(sessionTimeoutMs / 2)));
    }
    if (interval.count() > 0) {
        // Keep-alives do not pass through callService, so the first function builds the header at
        // each send, drawing on the same handle counter, and the second counts service errors
        // itself. The captured share keeps the session alive for them.
        channel->startKeepAlive(
            interval,
            [session] {
                msg::ReadRequest req = steps::keepAliveRead();
                req.header = session->header();
                return msg::encodeBody(req);
            },
            [](std::span<const std::uint8_t> body) {
                Error err = steps::checkKeepAlive(body);
                if (err) serviceErrors().fetch_add(1);
                return err;
            });
    }
    state_->set(ConnState::Connected);
    // A loss noticed before the state said Connected was not applied.
    if (channel->lost()) state_->lost();
    return {};
}

Error ClientImpl::connectSteps(SecureChannel& channel, SessionInfo& session, const SecuritySetup* setup,
                               bool& sessionCreated, double& sessionTimeoutMs) {
    // Tells a secured channel from one with policy None. Certificates and signatures depend on it,
    // the identity token on setup.
    const ChannelCredentials* credentials = setup ? setup->credentials.get() : nullptr;
    std::vector<std::uint8_t> nonce;
    // With credentials the server's signature is checked against this nonce below, so a failure to
    // get random bytes ends the connect.
    if (credentials) {
        if (Error err = security::secureRandom(32, nonce)) return err;
    } else {
        std::string weak = randomBytes(32);
        nonce.assign(weak.begin(), weak.end());
    }
    msg::CreateSessionRequest create =
        steps::createSession(url_.text, settings_.sessionTimeoutMs, std::string(nonce.begin(), nonce.end()));
    if (credentials) {
        create.clientCertificate = ByteString{std::string(credentials->own->der.begin(), credentials->own->der.end())};
        create.clientDescription.applicationUri = UaString{credentials->own->applicationUri};
    }
    msg::CreateSessionResponse created;
    if (Error err = callService(channel, session, create, created)) return err;
    sessionCreated = true;
    sessionTimeoutMs = created.revisedSessionTimeout;
    // Set before the next request, so ActivateSession already respects the server's limit.
    channel.limitRequestSize(created.maxRequestMessageSize);
    {
        // Must come before ActivateSession, whose header reads the token.
        std::lock_guard lock(session.mu);
        session.authenticationToken = created.authenticationToken;
    }
    if (credentials) {
        std::vector<std::uint8_t> leaf;
        // The certificate must equal the one prepareSecurity took from the chosen endpoint and
        // checked. This and the signature check stand before ActivateSession, so a mismatch ends
        // the connect before the user's token is sent.
        if (leafCertificate(steps::bytesOf(created.serverCertificate), leaf) || leaf != credentials->serverCertificate) {
            return Error::failure("opcua: the server's CreateSession certificate is not the one of its endpoint");
        }
        if (Error err = steps::checkServerSignature(*credentials, created.serverSignature, nonce)) return err;
    }

    msg::ActivateSessionRequest activate = steps::activateSession(steps::anonymousPolicyId(created.serverEndpoints));
    // Replaces the anonymous token just built from the CreateSession endpoints with one that
    // follows the endpoint chosen in discovery.
    if (setup) {
        if (Error err = identityToken(created, setup, activate.userIdentityToken)) return err;
    }
    if (credentials) {
        // Takes the certificate bytes as the server sent them, not the leaf cut out above,
        // together with the nonce of this same response.
        if (Error err = steps::clientSignature(*credentials, steps::bytesOf(created.serverCertificate),
                                               steps::bytesOf(created.serverNonce), activate.clientSignature)) {
            return err;
        }
    }
    msg::ActivateSessionResponse activated;
    if (Error err = callService(channel, session, activate, activated)) return err;

    msg::ReadRequest read = steps::namespaceRead();
    msg::ReadResponse values;
    if (Error err = callService(channel, session, read, values)) return err;
    // The array must be a list of strings; nothing here uses its entries.
    std::vector<std::string> namespaces;
    return steps::namespacesFrom(values, namespaces);
}

Error ClientImpl::identityToken(const msg::CreateSessionResponse& created, const SecuritySetup* setup,
                                ExtensionObject& out) {
    if (settings_.username.empty()) {
        // A missing anonymous policy gives the default id, while a policy whose id is null gives
        // an empty one.
        const msg::UserTokenPolicy* anonymous = steps::tokenPolicy(setup->endpoint, msg::kTokenAnonymous);
        out = msg::anonymousToken(anonymous ? anonymous->policyId.value.value_or("") : steps::kDefaultAnonymousPolicy);
        return {};
    }
    steps::UserNameLogin login;
    login.userName = settings_.username;
    login.password = settings_.password;
    // Points into setup, which Connect keeps until the handshake is over.
    login.endpoint = &setup->endpoint;
    login.channelMode = settings_.securityMode;
    login.serverCertificate = setup->serverCertificate;
    return steps::userNameToken(login, steps::bytesOf(created.serverNonce), out);
}

// The caller checks first that the channel is not lost. The outcome is dropped, because the
// channel is closed next in either case.
void ClientImpl::closeSession(SecureChannel& channel, SessionInfo& session) {
    msg::CloseSessionRequest req;
    req.deleteSubscriptions = true;
    msg::CloseSessionResponse resp;
    // Closing never waits long for a server that stopped answering.
    (void)callService(channel, session, req, resp, std::min(settings_.requestTimeout, kCloseSessionWait));
}

Error ClientImpl::Close() {
    std::lock_guard life(lifeMu_);
    std::shared_ptr<SecureChannel> channel;
    std::shared_ptr<SessionInfo> session;
    {
        // Emptying the members first makes new calls fail with the closed error while the session
        // is being ended. A second Close finds null and only sets the state.
        std::lock_guard lock(mu_);
        channel = std::move(channel_);
        session = std::move(session_);
    }
    if (channel) {
        // Both are asked, since the channel may know of a loss before the state shows it. A
        // Disconnected client skips the CloseSession.
        if (state_->get() == ConnState::Connected && !channel->lost()) closeSession(*channel, *session);
        channel->close();
    }
    state_->set(ConnState::Closed);
    return {};
}

Error ClientImpl::Read(const std::vector<ReadValueId>& nodes, double maxAge, Timestamps timestamps,
                       std::vector<DataValue>& results) {
    msg::ReadRequest req;
    req.maxAge = maxAge;
    req.timestampsToReturn = static_cast<std::uint32_t>(timestamps);
    for (const auto& n : nodes) {
        msg::ReadValueId r;
        r.nodeId = n.node;
        r.attributeId = n.attribute;
        req.nodesToRead.push_back(std::move(r));
    }
    msg::ReadResponse resp;
    if (Error err = callOnSession(req, resp)) return err;
    // Replaces what the caller had in results; on an error it is left untouched. The other
    // services do the same.
    results = std::move(resp.results);
    return {};
}

Error ClientImpl::Write(const std::vector<WriteValue>& nodes, std::vector<StatusCode>& results) {
    msg::WriteRequest req;
    // The empty third field is the index range, so the whole value is written.
    for (const auto& n : nodes) req.nodesToWrite.push_back(msg::WriteValue{n.node, n.attribute, {}, n.value});
    msg::WriteResponse resp;
    if (Error err = callOnSession(req, resp)) return err;
    results = std::move(resp.results);
    return {};
}

Error ClientImpl::Browse(const std::vector<msg::BrowseDescription>& nodes, std::uint32_t maxReferencesPerNode,
                         std::vector<msg::BrowseResult>& results) {
    msg::BrowseRequest req;
    req.requestedMaxReferencesPerNode = maxReferencesPerNode;
    req.nodesToBrowse = nodes;
    msg::BrowseResponse resp;
    if (Error err = callOnSession(req, resp)) return err;
    results = std::move(resp.results);
    return {};
}

// Continuation points belong to the session that issued them, so those kept from before a
// reconnect are of no use on the new one.
Error ClientImpl::BrowseNext(bool release, const std::vector<ByteString>& continuationPoints,
                             std::vector<msg::BrowseResult>& results) {
    msg::BrowseNextRequest req;
    req.releaseContinuationPoints = release;
    req.continuationPoints = continuationPoints;
    msg::BrowseNextResponse resp;
    if (Error err = callOnSession(req, resp)) return err;
    results = std::move(resp.results);
    return {};
}

}  // namespace

// Browsing is optional for an implementation of Client: one that does not override these two
// answers with an error and leaves the results alone.
Error Client::Browse(const std::vector<msg::BrowseDescription>&, std::uint32_t, std::vector<msg::BrowseResult>&) {
    return Error::failure("opcua: this client cannot browse");
}

Error Client::BrowseNext(bool, const std::vector<ByteString>&, std::vector<msg::BrowseResult>&) {
    return Error::failure("opcua: this client cannot browse");
}

Error NewClient(const ClientSettings& settings, std::unique_ptr<Client>& out) {
    EndpointUrl url;
    if (Error err = parseEndpointUrl(settings.url, url)) return err;
    if (Error err = checkSecuritySettings(settings)) return err;
    // The keep-alive interval is not checked here, since zero is a valid setting that turns
    // keep-alives off.
    if (settings.connectTimeout.count() <= 0 || settings.requestTimeout.count() <= 0) {
        return Error::failure("opcua: time limits must be positive");
    }
    if (settings.receiveBufferSize < uatcp::kMinBufferSize || settings.sendBufferSize < uatcp::kMinBufferSize) {
        return Error::failure("opcua: buffer sizes must be at least 8192 bytes");
    }
    if (url.text.size() >= uatcp::kMaxUrlLength) return Error::failure("opcua: endpoint URL longer than 4095 bytes");
    // The client keeps its own copy of the settings, so later changes by the caller have no effect
    // on it; the certificate store is shared. out is set only when every check has passed.
    out = std::make_unique<ClientImpl>(settings, std::move(url));
    return {};
}

}  // namespace tarnel::opcua
