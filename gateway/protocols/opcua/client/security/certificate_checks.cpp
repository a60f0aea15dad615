/*
 * Reads names, times and usages out of OpenSSL certificates and turns them into plain strings,
 * bytes and yes/no answers. The functions keep no state and do not take ownership of the
 * certificate. Those that return text report a missing or unreadable value by a fallback text or
 * an empty string, while certificateDer returns an Error.
 */
#include "protocols/opcua/client/security/certificate_checks.h"

#include <ctime>
#include <cstdio>

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/x509v3.h>

#include "protocols/opcua/client/security/openssl_util.h"

namespace tarnel::opcua::security::detail {

// Gives "?" when OpenSSL cannot print the subject, and an empty string when the subject has no
// entries.
std::string subjectText(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) return "?";
    // RFC 2253 with UTF-8 left readable instead of escaped byte by byte.
    const unsigned long flags = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;
    if (X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, flags) < 0) return "?";
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    if (length <= 0 || data == nullptr) return "";
    return std::string(data, static_cast<std::size_t>(length));
}

std::string commonName(X509* cert) {
    X509_NAME* name = X509_get_subject_name(cert);
    // Starting from -1 searches from the first entry; a negative result means there is no common
    // name.
    const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (at < 0) return {};
    unsigned char* utf8 = nullptr;
    // Converts from whichever ASN.1 string type the entry uses into a buffer allocated by OpenSSL,
    // which has to be released with OPENSSL_free after the copy.
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
    if (length < 0 || utf8 == nullptr) return {};
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return text;
}

std::string applicationUriOf(X509* cert) {
    // Decodes the extension into a new list that `names` owns. Null stands for an absent extension
    // as well as one that cannot be decoded.
    GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
    if (!names) return {};
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        if (name->type != GEN_URI) continue;
        const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
        // Built from pointer and length, as an ASN.1 string may contain NUL bytes.
        return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                           static_cast<std::size_t>(ASN1_STRING_length(uri)));
    }
    return {};
}

std::string utcText(const ASN1_TIME* time) {
    std::tm tm{};
    // The null test matters: ASN1_TIME_to_tm takes a null pointer to mean the current time, which
    // would then be printed as if it came from the certificate.
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return "an unreadable time";
    char text[64];
    // std::tm counts years from 1900 and months from 0, so tm_year 125 and tm_mon 0 print as
    // 2025-01.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

std::string upperHex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        // High half first: 0xA7 gives "A7".
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

Error certificateDer(X509* cert, std::vector<std::uint8_t>& out) {
    // The first call only measures. The second writes and moves `p` to the end, so `der` keeps its
    // own start.
    const int length = i2d_X509(cert, nullptr);
    if (length <= 0) return opensslFailure("encoding a certificate");
    std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
    unsigned char* p = der.data();
    if (i2d_X509(cert, &p) != length) return opensslFailure("encoding a certificate");
    out = std::move(der);
    return {};
}

bool keyUsageFitsApplication(X509* cert) {
    if ((X509_get_extension_flags(cert) & EXFLAG_KUSAGE) == 0) return true;
    const std::uint32_t usage = X509_get_key_usage(cert);
    // Both conditions must hold: digitalSignature alone fails, digitalSignature with either
    // encipherment bit passes.
    return (usage & KU_DIGITAL_SIGNATURE) != 0 && (usage & (KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT)) != 0;
}

bool extendedKeyUsageFitsServer(X509* cert) {
    if ((X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) == 0) return true;
    return (X509_get_extended_key_usage(cert) & (XKU_SSL_SERVER | XKU_ANYEKU)) != 0;
}

// Works byte by byte, so a two-byte UTF-8 letter becomes "__". Different names can give the same
// result ("a/b" and "a:b" both become "a_b"), so it does not identify a certificate by itself.
std::string fileNameSafe(const std::string& name) {
    std::string safe;
    for (const char c : name) {
        if (safe.size() == 64) break;
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                          c == '.' || c == '_' || c == '-';
        safe.push_back(kept ? c : '_');
    }
    return safe.empty() ? "certificate" : safe;
}

}  // namespace tarnel::opcua::security::detail
