#include "protocols/opcua/client/security/app_certificate.h"

#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "test_support.h"

namespace tarnel::opcua::security {
namespace {

using testing::fromHex;
using testing::hexAfter;
using testing::readFile;
using testing::run;
using testing::TempDir;
using testing::toHex;

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parse(const std::vector<std::uint8_t>& der) {
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string nameEntry(X509_NAME* name, int nid) {
    const int at = X509_NAME_get_index_by_NID(name, nid, -1);
    if (at < 0) return "<none>";
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
}

std::tm timeOf(const ASN1_TIME* t) {
    std::tm tm{};
    EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
    return tm;
}

AppCertificateRequest request() {
    AppCertificateRequest r;
    r.commonName = "tarnel gateway";
    r.organization = "Tarnel";
    r.applicationUri = "urn:plant-7:tarnel:gateway";
    r.dnsNames = {"plant-7.example", "gw"};
    r.validityYears = 5;
    return r;
}

// One certificate for the suite: RSA key generation is the slow part.
class AppCertificateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        cert_ = std::make_unique<AppCertificate>();
        const std::time_t before = std::time(nullptr);
        ASSERT_FALSE(createAppCertificate(request(), *cert_));
        created_ = before;
    }
    static void TearDownTestSuite() { cert_.reset(); }

    static std::unique_ptr<AppCertificate> cert_;
    static std::time_t created_;
};

std::unique_ptr<AppCertificate> AppCertificateTest::cert_;
std::time_t AppCertificateTest::created_ = 0;

TEST_F(AppCertificateTest, SubjectKeyAndSelfSignature) {
    X509Ptr x = parse(cert_->der);
    ASSERT_TRUE(x);
    EXPECT_EQ(X509_get_version(x.get()), X509_VERSION_3);
    EXPECT_EQ(nameEntry(X509_get_subject_name(x.get()), NID_commonName), "tarnel gateway");
    EXPECT_EQ(nameEntry(X509_get_subject_name(x.get()), NID_organizationName), "Tarnel");
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0);
    EXPECT_EQ(X509_get_signature_nid(x.get()), NID_sha256WithRSAEncryption);

    EVP_PKEY* pub = X509_get0_pubkey(x.get());
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
    EXPECT_EQ(X509_verify(x.get(), pub), 1);  // self-signed with its own key
    EXPECT_EQ(X509_check_private_key(x.get(), cert_->privateKey.get()), 1);

    const ASN1_INTEGER* serial = X509_get0_serialNumber(x.get());
    EXPECT_EQ(ASN1_STRING_length(serial), 16);
    EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER);  // positive

    // The PEM output is the same certificate.
    std::unique_ptr<BIO, void (*)(BIO*)> bio(BIO_new_mem_buf(cert_->pem.data(), static_cast<int>(cert_->pem.size())),
                                             BIO_free_all);
    X509Ptr fromPem(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(fromPem);
    EXPECT_EQ(X509_cmp(x.get(), fromPem.get()), 0);
}

TEST_F(AppCertificateTest, SubjectAltNameHoldsTheUriAndTheHosts) {
    X509Ptr x = parse(cert_->der);
    ASSERT_TRUE(x);
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(names, nullptr);
    std::vector<std::string> uris, dns;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
        int type = 0;
        const auto* value = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(n, &type));
        std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value));
        if (type == GEN_URI) uris.push_back(text);
        else if (type == GEN_DNS) dns.push_back(text);
        else ADD_FAILURE() << "unexpected subjectAltName type " << type;
    }
    GENERAL_NAMES_free(names);
    EXPECT_EQ(uris, std::vector<std::string>{"urn:plant-7:tarnel:gateway"});
    EXPECT_EQ(dns, (std::vector<std::string>{"plant-7.example", "gw"}));
}

TEST_F(AppCertificateTest, KeyUsagesAndConstraints) {
    X509Ptr x = parse(cert_->der);
    ASSERT_TRUE(x);
    EXPECT_EQ(X509_get_key_usage(x.get()),
              static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION | KU_KEY_ENCIPHERMENT |
                                         KU_DATA_ENCIPHERMENT | KU_KEY_CERT_SIGN));
    EXPECT_EQ(X509_get_extended_key_usage(x.get()), static_cast<std::uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT));

    int critical = -1;
    auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x.get(), NID_basic_constraints, &critical, nullptr));
    ASSERT_NE(bc, nullptr);
    EXPECT_EQ(bc->ca, 0);
    EXPECT_EQ(critical, 1);
    BASIC_CONSTRAINTS_free(bc);
    EXPECT_EQ(X509_check_ca(x.get()), 0);

    // Key identifiers, the authority's pointing at the subject's own.
    const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(x.get());
    const ASN1_OCTET_STRING* akid = X509_get0_authority_key_id(x.get());
    ASSERT_NE(skid, nullptr);
    ASSERT_NE(akid, nullptr);
    EXPECT_EQ(ASN1_OCTET_STRING_cmp(skid, akid), 0);
}

TEST_F(AppCertificateTest, ValidForTheGivenCalendarYearsFromNow) {
    X509Ptr x = parse(cert_->der);
    ASSERT_TRUE(x);
    const std::tm from = timeOf(X509_get0_notBefore(x.get()));
    const std::tm to = timeOf(X509_get0_notAfter(x.get()));
    std::tm created{};
    gmtime_r(&created_, &created);
    // Not before: the moment of creation (same day, within the suite's setup).
    EXPECT_EQ(from.tm_year, created.tm_year);
    EXPECT_EQ(from.tm_yday, created.tm_yday);
    EXPECT_EQ(to.tm_year - from.tm_year, 5);
    EXPECT_EQ(to.tm_mon, from.tm_mon);
    if (!(from.tm_mon == 1 && from.tm_mday == 29)) {
        EXPECT_EQ(to.tm_mday, from.tm_mday);
    }
    EXPECT_EQ(to.tm_hour, from.tm_hour);
    EXPECT_EQ(to.tm_min, from.tm_min);
    EXPECT_EQ(to.tm_sec, from.tm_sec);
}

TEST_F(AppCertificateTest, PublicKeyAndThumbprintMatchTheOpensslTool) {
    RsaKey pub;
    ASSERT_FALSE(publicKeyFromCertificate(cert_->der, pub));
    EXPECT_EQ(pub.sizeBits(), 2048u);
    EXPECT_EQ(pub.sizeBytes(), 256u);
    std::vector<std::uint8_t> signature;
    ASSERT_FALSE(rsaSign(cert_->privateKey, AsymmetricSignature::RsaPssSha256, testing::bytesOf("hello"), signature));
    EXPECT_FALSE(rsaVerify(pub, AsymmetricSignature::RsaPssSha256, testing::bytesOf("hello"), signature));

    TempDir dir;
    ASSERT_FALSE(writeAppCertificateFiles(*cert_, dir / "cert.der", dir / "key.pem"));
    std::vector<std::uint8_t> thumbprint;
    ASSERT_FALSE(certificateThumbprint(cert_->der, thumbprint));
    EXPECT_EQ(thumbprint.size(), 20u);
    const auto result = run("openssl x509 -inform DER -in " + (dir / "cert.der").string() + " -noout -fingerprint -sha1");
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(toHex(thumbprint), toHex(hexAfter(result.output, '=')));

    EXPECT_TRUE(publicKeyFromCertificate(std::vector<std::uint8_t>{0x30, 0x03, 0x02, 0x01, 0x00}, pub));
    EXPECT_TRUE(certificateThumbprint({}, thumbprint));
}

mode_t modeOf(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST_F(AppCertificateTest, FilesLandWithTheirModesAndNothingElse) {
    TempDir dir;
    // A wide umask must not widen the key: it is created 0600.
    const mode_t oldUmask = ::umask(0);
    const Error err = writeAppCertificateFiles(*cert_, dir / "cert.der", dir / "key.pem");
    ::umask(oldUmask);
    ASSERT_FALSE(err) << err.text();

    EXPECT_EQ(modeOf(dir / "key.pem"), 0600u);
    EXPECT_EQ(modeOf(dir / "cert.der"), 0644u);
    EXPECT_EQ(readFile(dir / "cert.der"), cert_->der);

    const auto keyBytes = readFile(dir / "key.pem");
    RsaKey key;
    ASSERT_FALSE(privateKeyFromPem(std::string(keyBytes.begin(), keyBytes.end()), key));
    X509Ptr x = parse(cert_->der);
    EXPECT_EQ(X509_check_private_key(x.get(), key.get()), 1);

    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"cert.der", "key.pem"}));  // no temporary files left

    // Writing again replaces both files, the key keeping its mode.
    AppCertificate other;
    auto r = request();
    r.commonName = "second";
    ASSERT_FALSE(createAppCertificate(r, other));
    ASSERT_FALSE(writeAppCertificateFiles(other, dir / "cert.der", dir / "key.pem"));
    EXPECT_EQ(readFile(dir / "cert.der"), other.der);
    EXPECT_EQ(modeOf(dir / "key.pem"), 0600u);

    // A folder that does not exist: an error, and nothing written.
    EXPECT_TRUE(writeAppCertificateFiles(*cert_, dir / "missing" / "cert.der", dir / "key2.pem"));
    EXPECT_FALSE(std::filesystem::exists(dir / "key2.pem"));
}

TEST(AppCertificate, RefusesIncompleteRequests) {
    struct Case {
        const char* name;
        void (*change)(AppCertificateRequest&);
    };
    const Case cases[] = {
        {"no common name", [](AppCertificateRequest& r) { r.commonName.clear(); }},
        {"no application URI", [](AppCertificateRequest& r) { r.applicationUri.clear(); }},
        {"zero years", [](AppCertificateRequest& r) { r.validityYears = 0; }},
        {"negative years", [](AppCertificateRequest& r) { r.validityYears = -1; }},
        {"too many years", [](AppCertificateRequest& r) { r.validityYears = 101; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = request();
        c.change(r);
        AppCertificate out;
        EXPECT_TRUE(createAppCertificate(r, out));
        EXPECT_TRUE(out.der.empty());
    }
}

}  // namespace
}  // namespace tarnel::opcua::security
