/*
 * Makes a self-signed RSA certificate for an OPC UA application and stores it, with its private
 * key, in two files. createAppCertificate() works in memory: it generates the key, fills in the
 * names, validity and extensions, signs last, and hands back DER, PEM and key together.
 * writeAppCertificateFiles() takes that result and writes the certificate as DER and the key as
 * PEM, each through a temporary file that is flushed and then renamed. Errors come back as values,
 * and the smart pointers free the OpenSSL objects on each early return.
 */
#include "protocols/opcua/client/security/app_certificate.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>

#include "protocols/opcua/client/security/openssl_util.h"
#include "protocols/opcua/client/security/secure_random.h"

namespace tarnel::opcua::security {
namespace {

using detail::failure;
using detail::opensslFailure;

Error addNameEntry(X509_NAME* name, const char* field, const std::string& value) {
    // OpenSSL takes the length as an int, so a larger size has to be refused before the cast
    // below.
    if (value.size() > static_cast<std::size_t>(INT_MAX)) return failure("subject field too long");
    if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0) != 1)
        return opensslFailure(std::string("setting subject ") + field);
    return {};
}

// Builds the extension from text in the syntax of OpenSSL's configuration files. ctx supplies the
// certificates that values such as "hash" and "keyid" are worked out from. X509_add_ext() stores a
// copy, so ext is still freed here.
Error addConfExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    detail::X509ExtPtr ext(X509V3_EXT_nconf_nid(nullptr, ctx, nid, value));
    if (!ext) return opensslFailure(std::string("making extension ") + OBJ_nid2sn(nid));
    if (X509_add_ext(cert, ext.get(), -1) != 1) return opensslFailure(std::string("adding extension ") + OBJ_nid2sn(nid));
    return {};
}

Error addGeneralName(GENERAL_NAMES* names, int type, const std::string& value) {
    if (value.size() > static_cast<std::size_t>(INT_MAX)) return failure("subjectAltName entry too long");
    detail::Asn1StringPtr text(ASN1_IA5STRING_new());
    if (!text || ASN1_STRING_set(text.get(), value.data(), static_cast<int>(value.size())) != 1)
        return opensslFailure("making a subjectAltName entry");
    detail::GeneralNamePtr name(GENERAL_NAME_new());
    if (!name) return opensslFailure("allocating a subjectAltName entry");
    // The set0 call takes over the string, hence release(): if text kept it, it would be freed
    // twice.
    GENERAL_NAME_set0_value(name.get(), type, text.release());
    if (sk_GENERAL_NAME_push(names, name.get()) <= 0) return opensslFailure("adding a subjectAltName entry");
    // Given up only after a successful push, when the list owns the entry. On a failed push, name
    // still frees it, and the text with it.
    name.release();
    return {};
}

// `years` calendar years after `from` (29 February moves to 28 February).
std::time_t addYears(std::time_t from, int years) {
    std::tm tm{};
    gmtime_r(&from, &tm);
    tm.tm_year += years;
    // tm_mon counts from 0, so 1 is February. From 29 February 2024, one year leads to 2025, which
    // is no leap year, and the day becomes 28; four years lead to 2028 and the day stays. Without
    // this step timegm() would turn 29 February 2025 into 1 March.
    if (tm.tm_mon == 1 && tm.tm_mday == 29) {
        const int y = tm.tm_year + 1900;
        const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
        if (!leap) tm.tm_mday = 28;
    }
    // The counterpart of gmtime_r(): both work in UTC, so the local time zone cannot shift the
    // result.
    return timegm(&tm);
}

Error writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            // A signal interrupted the call before anything was written, so the same bytes are
            // tried again.
            if (errno == EINTR) continue;
            return failure(std::string("writing: ") + std::strerror(errno));
        }
        // write() may take only part of the data; the loop goes on with the rest.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Writes `data` to a new temporary file beside `path` with `mode` and
// flushes it; `temp` receives its name.
Error writeTemp(const std::filesystem::path& path, std::string_view data, mode_t mode, std::string& temp) {
    // The file has to lie in the target's directory because rename() replaces a file in one step
    // only within one file system. mkstemp() overwrites the six X's in place, so pattern then
    // holds the real name.
    std::string pattern = path.string() + ".tmp-XXXXXX";
    // mkstemp creates the file with mode 0600 whatever the umask, so a
    // key never exists with wider permissions.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return failure("creating a file beside " + path.string() + ": " + std::strerror(errno));
    Error err;
    if (::fchmod(fd, mode) != 0) err = failure("setting the mode of " + pattern + ": " + std::strerror(errno));
    if (!err) err = writeAll(fd, data).wrap(pattern);
    // Flushed before the caller renames it, so that after a crash the final name does not point to
    // a file whose content never reached the disk.
    if (!err && ::fsync(fd) != 0) err = failure("flushing " + pattern + ": " + std::strerror(errno));
    // Closed on each path, but a close error is reported only when no earlier error would be
    // hidden by it.
    if (::close(fd) != 0 && !err) err = failure("closing " + pattern + ": " + std::strerror(errno));
    if (err) {
        ::unlink(pattern.c_str());
        return err;
    }
    temp = std::move(pattern);
    return {};
}

}  // namespace

// Fills out only after the last step that returns an error, so a failed call leaves the caller's
// certificate as it was.
Error createAppCertificate(const AppCertificateRequest& request, AppCertificate& out) {
    if (request.commonName.empty()) return failure("certificate needs a common name");
    if (request.applicationUri.empty()) return failure("certificate needs an application URI");
    if (request.validityYears < 1 || request.validityYears > 100)
        return failure("certificate validity of " + std::to_string(request.validityYears) + " years");

    RsaKey key;
    if (auto err = generateRsaKey(request.keyBits, key)) return err;

    detail::X509Ptr cert(X509_new());
    if (!cert) return opensslFailure("allocating a certificate");
    if (X509_set_version(cert.get(), X509_VERSION_3) != 1) return opensslFailure("setting the version");

    // A positive 128-bit serial number.
    std::vector<std::uint8_t> serial;
    if (auto err = secureRandom(16, serial)) return err;
    // Clearing the top bit keeps the number positive, and setting the lowest bit keeps the first
    // byte from being zero. 0x80 becomes 0x00 and then 0x01; 0xFE becomes 0x7E and then 0x7F.
    serial[0] &= 0x7F;
    serial[0] |= 0x01;  // keeps all 16 bytes significant
    detail::BnPtr bn(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
    if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr)
        return opensslFailure("setting the serial number");

    const std::time_t now = std::time(nullptr);
    if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), now) == nullptr ||
        ASN1_TIME_set(X509_getm_notAfter(cert.get()), addYears(now, request.validityYears)) == nullptr)
        return opensslFailure("setting the validity");

    detail::X509NamePtr name(X509_NAME_new());
    if (!name) return opensslFailure("allocating the subject");
    if (auto err = addNameEntry(name.get(), "CN", request.commonName)) return err;
    if (!request.organization.empty())
        if (auto err = addNameEntry(name.get(), "O", request.organization)) return err;
    // Subject and issuer are the same name because the certificate is signed with its own key.
    if (X509_set_subject_name(cert.get(), name.get()) != 1 || X509_set_issuer_name(cert.get(), name.get()) != 1)
        return opensslFailure("setting subject and issuer");
    // Has to come before the extensions, since the subject key identifier is a hash of this key.
    if (X509_set_pubkey(cert.get(), key.get()) != 1) return opensslFailure("setting the public key");

    X509V3_CTX ctx;
    // The certificate is passed as both issuer and subject, as it is self-signed.
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    if (auto err = addConfExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE")) return err;
    // keyCertSign is there although the certificate is no CA, because it signs itself; OPC UA asks
    // for this bit in self-signed application certificates.
    if (auto err = addConfExtension(cert.get(), &ctx, NID_key_usage,
                                    "critical,digitalSignature,nonRepudiation,keyEncipherment,"
                                    "dataEncipherment,keyCertSign"))
        return err;
    if (auto err = addConfExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth,clientAuth")) return err;
    if (auto err = addConfExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash")) return err;
    // Copies the issuer's subject key identifier, which here is the one added just before, so
    // these two calls cannot change places.
    if (auto err = addConfExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always")) return err;

    detail::GeneralNamesPtr names(GENERAL_NAMES_new());
    if (!names) return opensslFailure("allocating the subjectAltName");
    // OPC UA peers compare this URI with the applicationUri the client states in its
    // ApplicationDescription, so the two have to be equal.
    if (auto err = addGeneralName(names.get(), GEN_URI, request.applicationUri)) return err;
    for (const auto& dns : request.dnsNames)
        if (auto err = addGeneralName(names.get(), GEN_DNS, dns)) return err;
    if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
        return opensslFailure("adding the subjectAltName");

    // Signs what has been set so far, so a field changed after this point would break the
    // signature. The call returns the signature's length, hence the test for <= 0.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return opensslFailure("signing the certificate");

    // The first call only measures; the second writes into a buffer of that size.
    const int derLen = i2d_X509(cert.get(), nullptr);
    if (derLen <= 0) return opensslFailure("encoding the certificate");
    std::vector<std::uint8_t> der(static_cast<std::size_t>(derLen));
    // i2d_X509() moves the pointer it is given past the bytes written, so it gets a copy and not
    // the vector's own.
    unsigned char* p = der.data();
    if (i2d_X509(cert.get(), &p) != derLen) return opensslFailure("encoding the certificate");

    detail::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) return opensslFailure("allocating a memory BIO");
    if (PEM_write_bio_X509(bio.get(), cert.get()) != 1) return opensslFailure("writing the certificate as PEM");
    char* data = nullptr;
    // data points into the BIO's memory and is not to be freed; the text is copied into out.pem
    // while bio is still alive.
    const long length = BIO_get_mem_data(bio.get(), &data);
    if (length <= 0 || data == nullptr) return opensslFailure("reading the PEM text back");

    out.der = std::move(der);
    out.pem.assign(data, static_cast<std::size_t>(length));
    out.privateKey = std::move(key);
    return {};
}

// Both temporary files are complete and flushed before the first rename, so an error while writing
// leaves the existing certificate and key untouched.
Error writeAppCertificateFiles(const AppCertificate& certificate, const std::filesystem::path& certificatePath,
                               const std::filesystem::path& keyPath) {
    if (certificate.der.empty() || certificate.privateKey.empty()) return failure("no certificate to write");
    SecretString keyPem;
    if (auto err = privateKeyToPem(certificate.privateKey, keyPem)) return err;

    std::string keyTemp;
    // Mode 0600 lets only the owner read the key; the certificate is public and gets 0644.
    if (auto err = writeTemp(keyPath, keyPem, 0600, keyTemp)) return err;
    std::string certTemp;
    const std::string_view der(reinterpret_cast<const char*>(certificate.der.data()), certificate.der.size());
    if (auto err = writeTemp(certificatePath, der, 0644, certTemp)) {
        ::unlink(keyTemp.c_str());
        return err;
    }
    if (::rename(keyTemp.c_str(), keyPath.c_str()) != 0) {
        // The message is built before unlink() is called, because that call may change errno.
        const Error err = failure("putting " + keyPath.string() + " in place: " + std::strerror(errno));
        ::unlink(keyTemp.c_str());
        ::unlink(certTemp.c_str());
        return err;
    }
    // The key's temporary name is gone after its rename, so on failure only certTemp is left to
    // remove.
    if (::rename(certTemp.c_str(), certificatePath.c_str()) != 0) {
        const Error err = failure("putting " + certificatePath.string() + " in place: " + std::strerror(errno));
        ::unlink(certTemp.c_str());
        return err;
    }
    return {};
}

}  // namespace tarnel::opcua::security
