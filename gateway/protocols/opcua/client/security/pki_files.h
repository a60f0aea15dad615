// The files of the certificate store: reading certificates and revocation
// lists from a folder (DER or PEM, any file name), making folders with a
// given mode and writing a file atomically. Internal to the security folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include <openssl/x509.h>
#include <sys/types.h>

#include "protocols/opcua/client/security/openssl_util.h"
#include "util/error.h"

namespace tarnel::opcua::security::detail {

using X509CrlPtr = std::unique_ptr<X509_CRL, Deleter<X509_CRL_free>>;

// Files the store reads are at most this long; longer ones are refused
// (own certificate and key) or skipped (certificates and CRLs of a folder).
inline constexpr std::uintmax_t maxPkiFileBytes = 1024 * 1024;

// The whole file; the text names the file.
Error readFileBytes(const std::filesystem::path& path, std::vector<std::uint8_t>& out);

// One certificate from DER bytes or the first certificate of PEM text.
Error parseCertificate(std::span<const std::uint8_t> bytes, X509Ptr& out);

// Every certificate (or CRL) in the regular files of `folder`: a DER file
// holds one, a PEM file one or more. Files that hold none, are unreadable
// or too long are skipped; a missing folder holds none.
std::vector<X509Ptr> certificatesIn(const std::filesystem::path& folder);
std::vector<X509CrlPtr> crlsIn(const std::filesystem::path& folder);

// Creates `folder` with `mode`, and any missing parent with 0755. Folders
// that exist are left as they are.
Error makeFolders(const std::filesystem::path& folder, mode_t mode);

// Writes `bytes` to a temporary file beside `path` with `mode`, flushes it
// and renames it onto `path`.
Error writeFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, mode_t mode);

}  // namespace tarnel::opcua::security::detail
