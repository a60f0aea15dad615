// What the certificate store reads from a certificate to judge it and to
// name it in a text: subject, common name, application URI, validity
// times, key usages. Internal to the security folder.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "util/error.h"

namespace tarnel::opcua::security::detail {

// The subject on one line, RFC 2253 style ("CN=plc,O=plant"); UTF-8 is
// kept, control characters are escaped.
std::string subjectText(X509* cert);
// The first commonName of the subject as UTF-8; empty when there is none.
std::string commonName(X509* cert);
// The first URI entry of the subjectAltName; empty when there is none.
std::string applicationUriOf(X509* cert);
// "2025-01-02 03:04:05 UTC"; "an unreadable time" when it cannot be read.
std::string utcText(const ASN1_TIME* time);
// Upper-case hex, two digits a byte.
std::string upperHex(std::span<const std::uint8_t> bytes);
// The DER encoding.
Error certificateDer(X509* cert, std::vector<std::uint8_t>& out);

// Key usage absent, or it allows digitalSignature and keyEncipherment or
// dataEncipherment.
bool keyUsageFitsApplication(X509* cert);
// Extended key usage absent, or it allows serverAuth (or any usage).
bool extendedKeyUsageFitsServer(X509* cert);

// `name` with every character outside [A-Za-z0-9 ._-] made '_', at most
// 64 characters; "certificate" when empty. Safe as part of a file name.
std::string fileNameSafe(const std::string& name);

}  // namespace tarnel::opcua::security::detail
