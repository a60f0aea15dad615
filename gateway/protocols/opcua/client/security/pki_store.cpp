// The certificate store: our own certificate and the trust in servers'.
#include "protocols/opcua/client/security/pki_store.h"

#include <algorithm>
#include <climits>
#include <system_error>

#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "protocols/opcua/client/security/app_certificate.h"
#include "protocols/opcua/client/security/certificate_checks.h"
#include "protocols/opcua/client/security/openssl_util.h"
#include "protocols/opcua/client/security/pki_files.h"
#include "protocols/opcua/client/security/secret_bytes.h"

namespace tarnel::opcua::security {
namespace {

namespace fs = std::filesystem;
using detail::failure;
using detail::opensslFailure;

using X509StorePtr = std::unique_ptr<X509_STORE, detail::Deleter<X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, detail::Deleter<X509_STORE_CTX_free>>;
// Frees the certificates along with the stack, so a certificate pushed onto it belongs to it from
// then on.
struct X509StackFree {
    void operator()(STACK_OF(X509)* stack) const noexcept { sk_X509_pop_free(stack, X509_free); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;

// Both paths are relative to the store's root and apply only when the settings name no files of
// their own.
const char* const ownCertificateName = "own/certs/tarnel_gateway.der";
const char* const ownKeyName = "own/private/tarnel_gateway.pem";

// The host name for a new certificate, or empty when the system gives none. The buffer is zeroed
// and its last byte withheld from gethostname, so the text is terminated even if the name was cut.
std::string thisHostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

// A path that cannot be examined counts as absent; nothing is thrown.
bool fileExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// "opcua security: <what>: <the reason of err>", the reason without its
// own "opcua security: " in front.
Error failedAt(const std::string& what, const Error& err) {
    std::string_view reason = err.text();
    constexpr std::string_view prefix = "opcua security: ";
    if (reason.starts_with(prefix)) reason.remove_prefix(prefix.size());
    return failure(what + ": " + std::string(reason));
}

// Makes a new key and certificate and writes both files. The pair is complete in memory before a
// folder is made, so a failed generation leaves the disk untouched. The key's folder, when created
// here, is open to its owner only.
Error createOwnCertificate(const PkiSettings& settings, const fs::path& certPath, const fs::path& keyPath) {
    AppCertificateRequest request;
    request.commonName = "tarnel gateway";
    request.organization = "tarnel";
    request.applicationUri = settings.applicationUri;
    const std::string host = settings.hostName.empty() ? thisHostName() : settings.hostName;
    // With neither a configured nor a system host name, the certificate is requested without a DNS
    // name.
    if (!host.empty()) request.dnsNames.push_back(host);
    request.validityYears = 5;
    request.keyBits = 2048;
    AppCertificate created;
    if (auto err = createAppCertificate(request, created)) return err;
    if (auto err = detail::makeFolders(certPath.parent_path(), 0755)) return err;
    if (auto err = detail::makeFolders(keyPath.parent_path(), 0700)) return err;
    return writeAppCertificateFiles(created, certPath, keyPath);
}

// Our certificate and key from their files, the key checked against the
// certificate. Texts name the files, never the key.
Error loadOwnCertificate(const fs::path& certPath, const fs::path& keyPath, OwnCertificate& out) {
    std::vector<std::uint8_t> certBytes;
    if (auto err = detail::readFileBytes(certPath, certBytes)) return err;
    detail::X509Ptr cert;
    if (auto err = detail::parseCertificate(certBytes, cert))
        return failedAt("the certificate " + certPath.string(), err);
    std::vector<std::uint8_t> der;
    if (auto err = detail::certificateDer(cert.get(), der)) return err;

    SecretString keyPem;
    {
        std::vector<std::uint8_t> keyBytes;
        if (auto err = detail::readFileBytes(keyPath, keyBytes)) return err;
        keyPem.assign(keyBytes.begin(), keyBytes.end());
        // The vector would release its memory with the key still in it, so this copy is wiped once
        // keyPem holds the text.
        OPENSSL_cleanse(keyBytes.data(), keyBytes.size());
    }
    RsaKey privateKey;
    if (auto err = privateKeyFromPem(keyPem, privateKey)) {
        // The fixed text below takes the place of OpenSSL's reasons, which must not linger for the
        // next opensslFailure.
        ERR_clear_error();
        return failure("the private key " + keyPath.string() + " cannot be read (not an unencrypted RSA key in PEM)");
    }
    RsaKey publicKey;
    if (auto err = publicKeyFromCertificate(der, publicKey))
        return failedAt("the certificate " + certPath.string(), err);
    // EVP_PKEY_eq returns 1 only for equal keys; 0 and the negative results, such as for differing
    // key types, all count as a mismatch.
    if (EVP_PKEY_eq(publicKey.get(), privateKey.get()) != 1) {
        ERR_clear_error();
        return failure("the private key " + keyPath.string() + " does not belong to the certificate " +
                       certPath.string());
    }
    std::string uri = detail::applicationUriOf(cert.get());
    if (uri.empty())
        return failure("the certificate " + certPath.string() + " names no application URI in its subjectAltName");

    // Filled in only after the checks above have passed. The thumbprint has to be computed before
    // der is moved away.
    out.thumbprint.clear();
    if (auto err = certificateThumbprint(der, out.thumbprint)) return err;
    out.der = std::move(der);
    out.privateKey = std::move(privateKey);
    out.applicationUri = std::move(uri);
    return {};
}

// "opcua: the server sent a certificate that cannot be read: <why>",
// with OpenSSL's reasons, emptying its error queue.
Error unreadable(std::string why) {
    unsigned long code = 0;
    while ((code = ERR_get_error()) != 0) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        why.append("; ").append(reason);
    }
    return Error::failure("opcua: the server sent a certificate that cannot be read: " + why);
}

// Tells a chain that merely ends in no certificate of the store from one with a real defect. A
// self-signed server certificate that nobody has put in the store gives
// DEPTH_ZERO_SELF_SIGNED_CERT and so true; an expired one gives false. True makes
// checkServerCertificate keep a copy for the operator to approve.
bool isUnknownIssuer(int error) {
    switch (error) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
        return true;
    default:
        return false;
    }
}

// With CRL checking on, OpenSSL fails a certificate whose issuer has no
// CRL in the store (X509_V_ERR_UNABLE_TO_GET_CRL). A CA need not publish
// one: only a CRL that is there and lists the certificate refuses it.
int allowMissingCrl(int ok, X509_STORE_CTX* ctx) {
    // Returning 1 lets the verification continue as if this step had passed; the other results
    // keep OpenSSL's answer.
    if (ok == 0 && X509_STORE_CTX_get_error(ctx) == X509_V_ERR_UNABLE_TO_GET_CRL) return 1;
    return ok;
}

// The outcome of a verification that ran. verifyChain's own Error is kept for failures to run it
// at all, so a caller has to look at both. The certificate is set only when error is not
// X509_V_OK, and holds its own reference.
struct ChainVerdict {
    int error = X509_V_OK;
    int depth = 0;
    detail::X509Ptr at;  // the certificate the error is about
};

Error verifyChain(const fs::path& root, X509* leaf, STACK_OF(X509)* sent, ChainVerdict& verdict) {
    X509StorePtr store(X509_STORE_new());
    if (!store) return opensslFailure("allocating a certificate store");
    for (const char* folder : {"trusted/certs", "issuers/certs"})
        for (const auto& cert : detail::certificatesIn(root / folder))
            if (X509_STORE_add_cert(store.get(), cert.get()) != 1)
                return opensslFailure("adding a certificate of " + std::string(folder));
    bool anyCrl = false;
    for (const char* folder : {"trusted/crl", "issuers/crl"})
        for (const auto& crl : detail::crlsIn(root / folder)) {
            if (X509_STORE_add_crl(store.get(), crl.get()) != 1)
                return opensslFailure("adding a CRL of " + std::string(folder));
            anyCrl = true;
        }
    unsigned long flags = X509_V_FLAG_PARTIAL_CHAIN;
    // CRL checks are switched on only if at least one CRL was loaded. CRL_CHECK covers the
    // server's certificate, and CRL_CHECK_ALL, which has no effect alone, extends it to the rest
    // of the chain; issuers without a CRL are then let through by allowMissingCrl.
    if (anyCrl) flags |= X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL;
    if (X509_STORE_set_flags(store.get(), flags) != 1) return opensslFailure("setting the verification flags");

    X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    // The certificates the server sent go in as untrusted: they can help to build the chain but
    // cannot end it. The context only borrows leaf and sent, which stay the caller's.
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf, sent) != 1)
        return opensslFailure("preparing the certificate check");
    // Has to be in place before X509_verify_cert, which calls it.
    X509_STORE_CTX_set_verify_cb(ctx.get(), allowMissingCrl);
    const int result = X509_verify_cert(ctx.get());
    ERR_clear_error();
    // The return value decides, not the context's error code, which may still hold a missing CRL
    // that allowMissingCrl let pass.
    if (result == 1) {
        verdict.error = X509_V_OK;
        return {};
    }
    verdict.error = X509_STORE_CTX_get_error(ctx.get());
    // The verification can fail without recording an error. The caller looks only at
    // verdict.error, so leaving X509_V_OK there would read as success.
    if (verdict.error == X509_V_OK) verdict.error = X509_V_ERR_UNSPECIFIED;
    // 0 is the server's certificate, 1 its issuer, and so on up the chain.
    verdict.depth = X509_STORE_CTX_get_error_depth(ctx.get());
    X509* at = X509_STORE_CTX_get_current_cert(ctx.get());
    if (at == nullptr) at = leaf;
    // The context owns this pointer and is freed on return, so the verdict takes a reference of
    // its own.
    X509_up_ref(at);
    verdict.at.reset(at);
    return {};
}

}  // namespace

PkiStore::PkiStore(PkiSettings settings) : settings_(std::move(settings)) {}

// Loads our certificate on the first successful call and hands out the same object from then on,
// so later changes to the files are not seen by this store. The lock is held throughout, which
// keeps two threads from both creating a pair. A failure is not remembered: the next call tries
// again.
Error PkiStore::ownCertificate(std::shared_ptr<const OwnCertificate>& out) {
    std::lock_guard lock(mu_);
    if (own_) {
        out = own_;
        return {};
    }
    fs::path certPath = settings_.certificateFile;
    fs::path keyPath = settings_.privateKeyFile;
    // True when exactly one of the two is set.
    if (certPath.empty() != keyPath.empty())
        return failure("our certificate file and private key file are given together or not at all");
    // Files named in the settings are never created here; if they are missing, loading them below
    // reports it.
    if (certPath.empty()) {
        if (settings_.root.empty()) return failure("no certificate store folder to keep our certificate in");
        certPath = settings_.root / ownCertificateName;
        keyPath = settings_.root / ownKeyName;
        const bool haveCert = fileExists(certPath);
        const bool haveKey = fileExists(keyPath);
        // Only when both are absent is a pair created. It is then read back from its files like an
        // existing one, and so passes the same checks.
        if (!haveCert && !haveKey) {
            if (auto err = createOwnCertificate(settings_, certPath, keyPath))
                return failedAt("creating our certificate " + certPath.string(), err);
        } else if (haveCert != haveKey) {
            // Never overwrite one half of a pair: it may be all that is left
            // of a certificate servers already trust.
            return failure((haveCert ? keyPath : certPath).string() + " is missing beside " +
                           (haveCert ? certPath : keyPath).string());
        }
    }
    // Filled apart from own_, so that a failed load leaves nothing half-read behind for the next
    // call.
    auto loaded = std::make_shared<OwnCertificate>();
    if (auto err = loadOwnCertificate(certPath, keyPath, *loaded)) return err;
    own_ = std::move(loaded);
    out = own_;
    return {};
}

// Accepts the certificate by returning an empty Error. The order is: split the bytes into leaf and
// chain, verify the chain against the store, then check what the leaf may be used for and which
// application it names. Only an unknown issuer causes a write to the store.
Error PkiStore::checkServerCertificate(std::span<const std::uint8_t> der, std::string_view applicationUri) {
    // The leaf, and any CA certificates sent after it (OPC UA lets a server
    // send its chain as DER certificates one after another).
    if (settings_.root.empty()) return failure("no certificate store folder to check the server certificate against");
    if (der.empty()) return unreadable("it is empty");
    if (der.size() > static_cast<std::size_t>(LONG_MAX)) return unreadable("it is too long");
    const unsigned char* p = der.data();
    const unsigned char* const end = der.data() + der.size();
    detail::X509Ptr leaf(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!leaf) return unreadable("not a DER certificate");
    // d2i_X509 has moved p to the end of the leaf. If 2500 bytes came and the leaf takes 1400,
    // leafDer is those 1400 and the other 1100 are parsed below as CA certificates. The thumbprint
    // and the rejected copy cover the leaf alone.
    const std::span<const std::uint8_t> leafDer(der.data(), static_cast<std::size_t>(p - der.data()));
    X509StackPtr sent(sk_X509_new_null());
    if (!sent) return opensslFailure("allocating a certificate list");
    // Each success moves p forward and each failure returns, so the loop ends.
    while (p < end) {
        detail::X509Ptr ca(d2i_X509(nullptr, &p, static_cast<long>(end - p)));
        if (!ca) return unreadable("bytes after the certificate are not a DER certificate of its chain");
        if (sk_X509_push(sent.get(), ca.get()) <= 0) return opensslFailure("collecting the sent chain");
        // The stack owns the certificate only once the push has succeeded; releasing it earlier
        // would leak it on failure.
        ca.release();
    }

    std::vector<std::uint8_t> thumbprint;
    if (auto err = certificateThumbprint(leafDer, thumbprint)) return err;
    const std::string subject = detail::subjectText(leaf.get());
    const std::string hex = detail::upperHex(thumbprint);
    const std::string named = "opcua: the server certificate \"" + subject + "\" (thumbprint " + hex + ")";

    ChainVerdict verdict;
    // An Error here means the check could not be carried out; a certificate that fails it is
    // reported through verdict.
    if (auto err = verifyChain(settings_.root, leaf.get(), sent.get(), verdict)) return err;
    if (verdict.error != X509_V_OK) {
        if (isUnknownIssuer(verdict.error)) {
            const fs::path folder = settings_.root / "rejected/certs";
            // The thumbprint in the name keeps apart certificates that share a common name.
            const fs::path file =
                folder / (detail::fileNameSafe(detail::commonName(leaf.get())) + " [" + hex + "].der");
            // The mutex is taken only for the file work, so verifications in several threads do
            // not wait for one another, while two rejections of one certificate do not write at
            // the same time.
            std::lock_guard lock(mu_);
            Error err = detail::makeFolders(folder, 0755);
            if (!err) {
                std::vector<std::uint8_t> existing;
                // A copy with the same bytes is left alone, so a client that keeps reconnecting
                // does not rewrite it each time. An unreadable or different file is replaced.
                const bool same = fileExists(file) && !detail::readFileBytes(file, existing) &&
                                  std::equal(existing.begin(), existing.end(), leafDer.begin(), leafDer.end());
                if (!same) err = detail::writeFileAtomically(file, leafDer, 0644);
            }
            // A failed copy changes only the advice in the text; the certificate is refused either
            // way.
            if (err)
                return Error::failure(named + " is not trusted, and copying it to " + folder.string() + " failed (" +
                                      err.text() + "): put it in " + (settings_.root / "trusted/certs").string() +
                                      " to trust it");
            return Error::failure(named + " is not trusted; it was copied to " + file.string() + ": move it to " +
                                  (settings_.root / "trusted/certs").string() + " to trust it");
        }
        // What is wrong, said of the server's certificate or of the CA
        // of its chain it is about.
        const std::string about = verdict.depth == 0
                                      ? std::string(" ")
                                      : " is signed by \"" + detail::subjectText(verdict.at.get()) + "\", which ";
        // The texts continue from about: at depth 0 they read "(thumbprint ...) expired on ...",
        // at depth 1 "(thumbprint ...) is signed by "CA", which expired on ...". The date comes
        // from the certificate at fault, which need not be the server's.
        switch (verdict.error) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return Error::failure(named + about + "expired on " +
                                  detail::utcText(X509_get0_notAfter(verdict.at.get())));
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return Error::failure(named + about + "is not valid before " +
                                  detail::utcText(X509_get0_notBefore(verdict.at.get())));
        case X509_V_ERR_CERT_REVOKED:
            return Error::failure(named + about + "is revoked (listed in a CRL of the store)");
        // Anything else, such as a bad signature or an outdated CRL, is given in OpenSSL's words.
        default:
            return Error::failure(
                named + (verdict.depth == 0 ? std::string(" cannot be verified: ") : about + "cannot be verified: ") +
                X509_verify_cert_error_string(verdict.error));
        }
    }

    // A valid chain is not enough: even a certificate placed in trusted/certs by hand has to pass
    // the checks from here on.
    if (!detail::keyUsageFitsApplication(leaf.get()))
        return Error::failure(named + " has a key usage that does not allow digital signatures and key encipherment");
    if (!detail::extendedKeyUsageFitsServer(leaf.get()))
        return Error::failure(named + " is not for a server (extended key usage)");
    const std::string uri = detail::applicationUriOf(leaf.get());
    if (uri.empty())
        return Error::failure(named + " names no application URI, the endpoint names \"" + std::string(applicationUri) +
                              "\"");
    // Compared byte for byte, so "urn:host:App" and "urn:host:app" are different applications.
    // This ties the certificate to the endpoint being connected to, not just to some server the
    // store trusts.
    if (uri != applicationUri)
        return Error::failure(named + " names application URI \"" + uri + "\", the endpoint names \"" +
                              std::string(applicationUri) + "\"");
    return {};
}

}  // namespace tarnel::opcua::security
