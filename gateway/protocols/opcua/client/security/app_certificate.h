// The application instance certificate this client presents on a secure
// channel: a self-signed RSA certificate (SHA-256) whose subjectAltName
// names the application URI and the host, with the key usages OPC UA
// expects of an application certificate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "protocols/opcua/client/security/asymmetric_crypto.h"
#include "util/error.h"

namespace tarnel::opcua::security {

struct AppCertificateRequest {
    std::string commonName;        // subject CN
    std::string organization;       // subject O, left out when empty
    std::string applicationUri;    // subjectAltName URI, the ApplicationDescription's applicationUri
    std::vector<std::string> dnsNames;  // subjectAltName DNS entries (the host name first)
    int validityYears = 5;          // notAfter = notBefore plus this many calendar years
    std::size_t keyBits = 2048;
};

struct AppCertificate {
    std::vector<std::uint8_t> der;
    std::string pem;
    RsaKey privateKey;
};

// A new key pair and a certificate signed with it. Fails on an empty
// common name or application URI, or a validity outside 1..100 years.
Error createAppCertificate(const AppCertificateRequest& request, AppCertificate& out);

// Writes the certificate as DER to `certificatePath` and the private key
// as PEM to `keyPath`. Each file goes to a temporary name in its folder
// first (the key's created with mode 0600, so it is never readable by
// others) and is renamed into place once written and flushed to disk; the
// key is put in place before the certificate, so a certificate on disk
// always has its key. The certificate file gets mode 0644.
Error writeAppCertificateFiles(const AppCertificate& certificate, const std::filesystem::path& certificatePath,
                               const std::filesystem::path& keyPath);

}  // namespace tarnel::opcua::security
