// The checks of signed and encrypted chunks on arbitrary bytes. The first
// byte picks the policy, the mode and what the rest is:
//   bit 0 clear: a received frame (its size field set to its length), opened
//                as a MSG chunk under fixed keys or, with bit 1 set, as an
//                OpenSecureChannel chunk; whatever opens is parsed as a
//                plain chunk;
//   bit 0 set:   a body, built into chunks and opened again: each must open
//                and give the body back.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "protocols/opcua/client/chunk_security.h"
#include "protocols/opcua/client/security/app_certificate.h"

namespace {

using namespace tarnel;
using namespace tarnel::opcua;
using Bytes = std::vector<std::uint8_t>;

std::shared_ptr<const security::OwnCertificate> makeOwn(const char* name) {
    security::AppCertificateRequest req;
    req.commonName = name;
    req.applicationUri = std::string("urn:fuzz:") + name;
    security::AppCertificate made;
    if (security::createAppCertificate(req, made)) std::abort();
    auto own = std::make_shared<security::OwnCertificate>();
    own->der = made.der;
    own->privateKey = std::move(made.privateKey);
    if (security::certificateThumbprint(own->der, own->thumbprint)) std::abort();
    return own;
}

struct Fixture {
    std::shared_ptr<const security::OwnCertificate> client = makeOwn("client");
    std::shared_ptr<const security::OwnCertificate> server = makeOwn("server");
};
const Fixture& fixture() {
    static const Fixture f;
    return f;
}

std::shared_ptr<const ChannelCredentials> credentials(const security::SecurityPolicy* policy, SecurityMode mode,
                                                      bool mirrored) {
    auto c = std::make_shared<ChannelCredentials>();
    c->policy = policy;
    c->mode = mode;
    c->own = mirrored ? fixture().server : fixture().client;
    c->serverCertificate = mirrored ? fixture().client->der : fixture().server->der;
    if (c->complete()) std::abort();
    return c;
}

security::SymmetricKeys keys(const security::SecurityPolicy& p) {
    security::SymmetricKeys k;
    k.signingKey.assign(p.signingKeyLength, 0x11);
    k.encryptingKey.assign(p.encryptingKeyLength, 0x22);
    k.iv.assign(p.ivLength, 0x33);
    return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t pick = data[0];
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    const auto policies = security::allPolicies();
    const security::SecurityPolicy* policy = &policies[1 + (pick >> 2) % (policies.size() - 1)];
    const SecurityMode mode = (pick & 0x40) ? SecurityMode::Sign : SecurityMode::SignAndEncrypt;
    const auto k = keys(*policy);

    if ((pick & 1) == 0) {
        Bytes frame(rest.begin(), rest.end());
        if (frame.size() < 12) return 0;
        const std::uint32_t n = static_cast<std::uint32_t>(frame.size());
        for (int i = 0; i < 4; ++i) frame[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
        ChunkSecurity chunks(credentials(policy, mode, false));
        Error err = (pick & 2) ? chunks.openAsymmetric(frame) : chunks.openSymmetric(frame, k);
        if (err) return 0;
        // What opens is read like any plain chunk (its header letters are
        // the input's own, so the parse may still refuse them).
        Chunk c;
        (void)parseChunk(frame, c);
        return 0;
    }

    const bool open = (pick & 2) != 0;
    OutgoingMessage m{open ? uatcp::MessageType::Open : uatcp::MessageType::Message, 7, 3, 9, rest};
    std::uint32_t sequence = 1;
    Bytes built;
    ChunkSecurity ours(credentials(policy, mode, false));
    Error err = open ? ours.buildOpen(m, SendLimits{65536, 0, 0}, sequence, built)
                     : ours.buildSymmetric(m, SendLimits{8192, 0, 0}, k, sequence, built);
    if (err) return 0;
    // Split the chunks and open each; together they hold the body.
    ChunkSecurity theirs(credentials(policy, mode, true));
    Bytes body;
    std::size_t at = 0;
    while (at < built.size()) {
        std::uint32_t n = 0;
        for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(built[at + 4 + i]) << (8 * i);
        Bytes frame(built.begin() + static_cast<std::ptrdiff_t>(at), built.begin() + static_cast<std::ptrdiff_t>(at + n));
        Error e = open ? theirs.openAsymmetric(frame) : ours.openSymmetric(frame, k);
        if (e) std::abort();
        Chunk c;
        if (parseChunk(frame, c)) std::abort();
        body.insert(body.end(), c.body.begin(), c.body.end());
        at += n;
    }
    if (body != Bytes(rest.begin(), rest.end())) std::abort();
    return 0;
}
