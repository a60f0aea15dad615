// The certificate store of the gateway's OPC UA client, in the folder
// layout OPC UA applications share:
//
//   own/certs/      our application instance certificate (DER)
//   own/private/    its private key (PEM, mode 0600)
//   trusted/certs/  server certificates and CA certificates we trust
//   trusted/crl/    revocation lists of those CAs (optional)
//   issuers/certs/  CA certificates that may sign a server certificate
//   issuers/crl/    their revocation lists (optional)
//   rejected/certs/ server certificates we were shown and did not trust
//
// The store is read anew for every check, so a certificate moved from
// rejected/certs to trusted/certs counts at the next connect, with no
// restart. Our own certificate is created at first need and then kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocols/opcua/client/security/asymmetric_crypto.h"
#include "util/error.h"

namespace tarnel::opcua::security {

struct PkiSettings {
    std::filesystem::path root;  // the PKI folder
    // Our certificate (DER or PEM) and key (PEM) from given files instead
    // of own/; both or neither.
    std::filesystem::path certificateFile;
    std::filesystem::path privateKeyFile;
    // For a certificate the store creates: the URI in its subjectAltName
    // and the host name beside it (empty: this machine's name).
    std::string applicationUri = "urn:tarnel:gateway";
    std::string hostName;
};

struct OwnCertificate {
    std::vector<std::uint8_t> der;
    RsaKey privateKey;
    std::vector<std::uint8_t> thumbprint;  // SHA-1 of der
    std::string applicationUri;            // the URI of the certificate's subjectAltName
};

class PkiStore {
public:
    explicit PkiStore(PkiSettings settings);

    const PkiSettings& settings() const { return settings_; }

    // Our certificate and key: from the given files, or from own/, or
    // created there (RSA 2048, self-signed, SHA-256, valid 5 years; the
    // folders made as needed, the key readable by its owner only). Loaded
    // once, then the same object every time. Fails with a text naming the
    // file when a file cannot be read or the key does not fit the
    // certificate.
    Error ownCertificate(std::shared_ptr<const OwnCertificate>& out);

    // Whether to trust a server's certificate (DER) for an endpoint whose
    // description names `applicationUri`:
    //   - it, or a CA in trusted/certs or issuers/certs that signed it
    //     (directly or through more CAs there), is in the store;
    //   - it and every certificate of its chain are within their validity;
    //   - its key usage, when present, allows digitalSignature and
    //     keyEncipherment or dataEncipherment; its extended key usage, when
    //     present, allows serverAuth;
    //   - the URI of its subjectAltName equals `applicationUri`;
    //   - no CRL in trusted/crl or issuers/crl lists it.
    // An unknown certificate (not trusted, no trusted CA) is copied to
    // rejected/certs and the error names its subject, SHA-1 thumbprint and
    // that file:
    //   opcua: the server certificate "<subject>" (thumbprint <40 hex>) is
    //   not trusted; it was copied to <file>: move it to <root>/trusted/certs
    //   to trust it
    // The other refusals name the subject and thumbprint and what is wrong
    // (expired or not yet valid, revoked, key usage, application URI).
    Error checkServerCertificate(std::span<const std::uint8_t> der, std::string_view applicationUri);

private:
    PkiSettings settings_;
    std::mutex mu_;  // guards own_ and the files under own/ and rejected/
    std::shared_ptr<const OwnCertificate> own_;
};

}  // namespace tarnel::opcua::security
