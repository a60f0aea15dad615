/*
 * Checks how PkiStore judges server certificates and how it makes or loads its own, using
 * certificates and answers from the openssl command-line tool as an independent second opinion.
 * The suite object makes the keys, certificates and CRL once, and the tests then copy what they
 * need into a temporary store folder. From there a test calls checkServerCertificate or
 * ownCertificate and compares the error text and the files on disk with what it expects. Expected
 * subjects and thumbprints come from describe(), so a misreading by the store shows up as a
 * difference. If an openssl command fails while the suite object is built, SetUp stops the tests
 * before their bodies run.
 */
#include "protocols/opcua/client/security/pki_store.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace tarnel::opcua::security {
namespace {

namespace fs = std::filesystem;
using testing::hexAfter;
using testing::readFile;
using testing::run;
using testing::TempDir;
using testing::writeFile;

// The lambda takes unsigned char because std::toupper is undefined for negative values, which a
// plain char can hold.
std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// Single quotes keep the shell from splitting a path at spaces or expanding characters in it. The
// path itself must not contain a single quote.
std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

// Runs an openssl command; false (and a note in the log) when it fails.
bool sh(const std::string& command) {
    const auto result = run(command);
    if (result.status == 0) return true;
    // ADD_FAILURE records the failure without leaving the function, so the caller gets the false
    // and can carry on with its remaining commands.
    ADD_FAILURE() << "failed: " << command;
    return false;
}

// Strips line ends at the end only. The tool ends its output with one, which would otherwise
// become part of the subject and break the exact text comparisons.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// The openssl tool's view of a PEM certificate: DER, subject (RFC 2253),
// SHA-1 thumbprint in upper-case hex.
struct PeerCertificate {
    std::vector<std::uint8_t> der;
    std::string subject;
    std::string thumbprint;
};

// Leaves a DER file beside the PEM, for example ca1_leaf.pem.der in the suite folder; a repeated
// call for the same certificate overwrites it. A failing conversion is recorded but does not stop
// the function.
PeerCertificate describe(const fs::path& pem) {
    PeerCertificate c;
    const fs::path der = pem.string() + ".der";
    EXPECT_EQ(run("openssl x509 -in " + quoted(pem) + " -outform DER -out " + quoted(der)).status, 0);
    c.der = readFile(der);
    const auto subject = run("openssl x509 -in " + quoted(pem) + " -noout -subject -nameopt RFC2253");
    // Cuts at the first '=' only, because the subject holds more of them: "subject=CN=ca1 server"
    // becomes "CN=ca1 server". Without any '=', npos + 1 wraps to 0 and the whole output is kept.
    c.subject = trimmed(subject.output.substr(subject.output.find('=') + 1));
    // Going through bytes and back to text drops the tool's own formatting, and upper() settles
    // the letter case, so the result can be compared with the thumbprint in the store's messages
    // and file names.
    c.thumbprint = upper(
        testing::toHex(hexAfter(run("openssl x509 -in " + quoted(pem) + " -noout -fingerprint -sha1").output, '=')));
    return c;
}

// Certificates made by the openssl tool, once for the suite: three CAs
// (two known to the stores below, one unknown), server certificates they
// sign or that sign themselves, and a CRL of the first CA that revokes one.
class PeerCertificates {
public:
    // The order matters: the leaf key comes first because the server requests are signed with it,
    // then the CAs, then the database of ca1, then the server certificates, and last the
    // revocation and the CRL that reports it.
    PeerCertificates() {
        // One key serves the server certificates made here, which saves slow RSA key generation
        // and lets a test pair leaf.key with ca1_leaf. `&=` does not short-circuit, so later
        // commands still run after a failure and log their own errors.
        ok_ &= sh("openssl genrsa -out " + quoted(dir_ / "leaf.key") + " 2048 2>/dev/null");
        for (const char* ca : {"ca1", "ca2", "unknown_ca"}) {
            const fs::path ext = dir_ / (std::string(ca) + ".ext");
            // CA:TRUE and keyCertSign let certificates signed by this CA verify. cRLSign is needed
            // as well: once a key usage is present, a CRL is accepted only from an issuer that has
            // this bit.
            writeFile(ext,
                      "[e]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                      "subjectKeyIdentifier=hash\n");
            // -nodes leaves the private key unencrypted, so the later signing commands do not stop
            // to ask for a passphrase.
            ok_ &= sh("openssl req -new -newkey rsa:2048 -nodes -keyout " + quoted(dir_ / (std::string(ca) + ".key")) +
                      " -subj '/O=Plant/CN=" + ca + "' -out " + quoted(dir_ / (std::string(ca) + ".csr")) +
                      " 2>/dev/null");
            // -signkey signs the request with the CA's own key, which makes the CA self-signed, a
            // root.
            ok_ &= sh("openssl x509 -req -in " + quoted(dir_ / (std::string(ca) + ".csr")) + " -signkey " +
                      quoted(dir_ / (std::string(ca) + ".key")) + " -days 3650 -extfile " + quoted(ext) +
                      " -extensions e -out " + quoted(pem(ca)) + " 2>/dev/null");
        }
        // ca1 signs with `openssl ca`: dates of our choosing and a CRL.
        fs::create_directories(dir_ / "ca1db");
        // `openssl ca` expects these files to exist before its first use: an empty database, the
        // next serial number in hex and the next CRL number.
        writeFile(dir_ / "ca1db/index.txt", "");
        writeFile(dir_ / "ca1db/serial", "1000\n");
        writeFile(dir_ / "ca1db/crlnumber", "01\n");
        // The "$dir" in this text is expanded by openssl when it reads the file, not by a shell.
        // The policy demands a common name and leaves the organization optional, so subjects such
        // as "/CN=expired" pass. unique_subject=no allows a subject to occur more than once in the
        // database.
        writeFile(dir_ / "ca1.cnf", "[ca]\ndefault_ca=ca1\n[ca1]\ndir=" + (dir_ / "ca1db").string() +
                                        "\ndatabase=$dir/index.txt\nnew_certs_dir=$dir\nserial=$dir/serial\n"
                                        "crlnumber=$dir/crlnumber\ncertificate=" +
                                        pem("ca1").string() + "\nprivate_key=" + (dir_ / "ca1.key").string() +
                                        "\ndefault_md=sha256\ndefault_days=365\ndefault_crl_days=30\n"
                                        "policy=any\nunique_subject=no\n[any]\norganizationName=optional\n"
                                        "commonName=supplied\n");

        const std::string server =
            "basicConstraints=critical,CA:FALSE\n"
            "keyUsage=critical,digitalSignature,nonRepudiation,keyEncipherment,"
            "dataEncipherment\n";
        // Kept apart from `server` because some certificates below leave it out: "expired",
        // "not_yet_valid", "revoked" and "expired_self" carry no extended key usage at all. The
        // table expects "revoked" to be accepted when no CRL is present, so a missing extension
        // must not count as a refusal.
        const std::string serverEku = "extendedKeyUsage=serverAuth,clientAuth\n";
        selfSigned("trusted_self", "/O=Plant/CN=PLC trusted",
                   server + serverEku + "subjectAltName=URI:urn:plc:trusted\n");
        // The C++ "\\/" reaches openssl as "\/", an escaped slash that stays in the name instead
        // of starting a new field. The common name is therefore "PLC 7/line:2", whose slash and
        // colon test how the store builds a file name.
        selfSigned("unknown_self", "/O=Plant/CN=PLC 7\\/line:2", server + serverEku + "subjectAltName=URI:urn:plc:7\n");
        signedBy("ca1", "ca1_leaf", "/CN=ca1 server", server + serverEku + "subjectAltName=URI:urn:plc:ca1,DNS:plc\n");
        signedBy("ca1", "no_uri", "/CN=no uri", server + serverEku + "subjectAltName=DNS:plc\n");
        // Leaves out `server`, so the certificate may sign but has no keyEncipherment; that is
        // what the "key usage" row relies on.
        signedBy("ca1", "signing_only", "/CN=signing only",
                 "keyUsage=critical,digitalSignature\n" + serverEku + "subjectAltName=URI:urn:plc:ca1\n");
        signedBy("ca1", "client_only", "/CN=client only",
                 server + "extendedKeyUsage=clientAuth\nsubjectAltName=URI:urn:plc:ca1\n");
        // The end date has a different number in each field after the year (01, 02, 03, 04, 05),
        // so a message that swaps two of them, such as month and day, fails the comparison.
        signedBy("ca1", "expired", "/CN=expired", server + "subjectAltName=URI:urn:plc:ca1\n",
                 "-startdate 20200101000000Z -enddate 20210102030405Z");
        // The refusal for this certificate depends on the clock of the test machine being before
        // 2040.
        signedBy("ca1", "not_yet_valid", "/CN=not yet valid", server + "subjectAltName=URI:urn:plc:ca1\n",
                 "-startdate 20400101000000Z -enddate 20410101000000Z");
        // An ordinary valid certificate at this point; only the -revoke command further down
        // changes its standing, and only in the database of ca1.
        signedBy("ca1", "revoked", "/CN=revoked", server + "subjectAltName=URI:urn:plc:ca1\n");
        signedBy("ca2", "ca2_leaf", "/CN=ca2 server", server + serverEku + "subjectAltName=URI:urn:plc:ca2\n");
        signedBy("unknown_ca", "unknown_ca_leaf", "/CN=stranger",
                 server + serverEku + "subjectAltName=URI:urn:plc:stranger\n");

        // A self-signed server certificate that expired, made by `openssl ca -selfsign`.
        writeFile(dir_ / "expired_self.ext", "[e]\n" + server + "subjectAltName=URI:urn:plc:old\n");
        // selfSigned() can only give a validity that starts now, so this certificate is made by
        // hand to get dates in the past.
        ok_ &= sh("openssl req -new -key " + quoted(dir_ / "leaf.key") + " -subj '/CN=old PLC' -out " +
                  quoted(dir_ / "expired_self.csr"));
        // -keyfile replaces the CA key named in ca1.cnf with leaf.key, the key that signed the
        // request; -selfsign needs exactly that match. The rest of the ca1 configuration is only
        // borrowed, and ca1 does not become the issuer.
        ok_ &= sh("openssl ca -batch -notext -selfsign -config " + quoted(dir_ / "ca1.cnf") + " -keyfile " +
                  quoted(dir_ / "leaf.key") + " -in " + quoted(dir_ / "expired_self.csr") + " -extfile " +
                  quoted(dir_ / "expired_self.ext") +
                  " -extensions e -startdate 20190101000000Z -enddate "
                  "20200101000000Z -out " +
                  quoted(pem("expired_self")) + " 2>/dev/null");

        // Only marks the entry in index.txt; the certificate file stays as it is. It must run
        // after the certificate was signed and before the CRL is generated, or the CRL would not
        // list it.
        ok_ &= sh("openssl ca -batch -config " + quoted(dir_ / "ca1.cnf") + " -revoke " + quoted(pem("revoked")) +
                  " 2>/dev/null");
        // The CRL is signed with the key of ca1 and is valid for 30 days (default_crl_days),
        // counted from this run.
        ok_ &= sh("openssl ca -batch -config " + quoted(dir_ / "ca1.cnf") + " -gencrl -out " +
                  quoted(dir_ / "ca1.crl.pem") + " 2>/dev/null");
    }

    fs::path pem(const std::string& name) const { return dir_ / (name + ".pem"); }
    const fs::path& dir() const { return dir_.path(); }
    bool ready() const { return ok_; }

private:
    // Writes the extensions into a section named "e", which -extensions e then selects; without
    // the "[e]" line openssl would not find them. Validity is 365 days from now.
    void selfSigned(const std::string& name, const std::string& subject, const std::string& extensions) {
        const fs::path ext = dir_ / (name + ".ext");
        writeFile(ext, "[e]\n" + extensions);
        ok_ &= sh("openssl req -new -key " + quoted(dir_ / "leaf.key") + " -subj '" + subject + "' -out " +
                  quoted(dir_ / (name + ".csr")));
        ok_ &= sh("openssl x509 -req -in " + quoted(dir_ / (name + ".csr")) + " -signkey " + quoted(dir_ / "leaf.key") +
                  " -days 365 -extfile " + quoted(ext) + " -extensions e -out " + quoted(pem(name)) + " 2>/dev/null");
    }

    // Makes a request with the shared leaf key and has `ca` sign it. `dates` holds extra `openssl
    // ca` options and has an effect only when `ca` is "ca1".
    void signedBy(const std::string& ca, const std::string& name, const std::string& subject,
                  const std::string& extensions, const std::string& dates = "") {
        const fs::path ext = dir_ / (name + ".ext");
        writeFile(ext, "[e]\n" + extensions);
        ok_ &= sh("openssl req -new -key " + quoted(dir_ / "leaf.key") + " -subj '" + subject + "' -out " +
                  quoted(dir_ / (name + ".csr")));
        // ca1 goes through `openssl ca` because that command records what it signs in index.txt,
        // which revocation needs, and accepts explicit dates. -notext keeps the readable dump out
        // of the PEM file.
        if (ca == "ca1") {
            ok_ &= sh("openssl ca -batch -notext -config " + quoted(dir_ / "ca1.cnf") + " -in " +
                      quoted(dir_ / (name + ".csr")) + " -extfile " + quoted(ext) + " -extensions e " + dates +
                      " -out " + quoted(pem(name)) + " 2>/dev/null");
        } else {
            // The fixed serial 7 works because ca2 and unknown_ca sign one server certificate
            // each. A second one from the same CA would repeat the pair of issuer and serial that
            // identifies a certificate.
            ok_ &= sh("openssl x509 -req -in " + quoted(dir_ / (name + ".csr")) + " -CA " + quoted(pem(ca)) +
                      " -CAkey " + quoted(dir_ / (ca + ".key")) + " -set_serial 7 -days 365 -extfile " + quoted(ext) +
                      " -extensions e -out " + quoted(pem(name)) + " 2>/dev/null");
        }
    }

    TempDir dir_;
    bool ok_ = true;
};

// Every file under `folder` with its bytes.
std::map<std::string, std::vector<std::uint8_t>> snapshot(const fs::path& folder) {
    // Keys are paths relative to `folder`, and only regular files are recorded. Two snapshots are
    // equal when names and contents agree, while an empty directory created in between goes
    // unnoticed.
    std::map<std::string, std::vector<std::uint8_t>> files;
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = readFile(entry.path());
    return files;
}

// A folder that does not exist counts as 0 files, so a test can ask about rejected/certs without
// knowing whether the store has created it.
std::size_t filesIn(const fs::path& folder) {
    return fs::exists(folder) ? snapshot(folder).size() : 0;
}

// An empty path stands for a setting that is not given: settingsOf({}) describes a store without a
// folder, and leaving out both files makes the store use its own/ folder.
PkiSettings settingsOf(const fs::path& root, const fs::path& certificateFile = {},
                       const fs::path& privateKeyFile = {}) {
    PkiSettings settings;
    settings.root = root;
    settings.certificateFile = certificateFile;
    settings.privateKeyFile = privateKeyFile;
    return settings;
}

// The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky, so a
// plain private key file gives 0600. If stat fails, the zeroed struct gives 0, which matches none
// of the expected modes.
mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class PkiStoreTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, since making several RSA keys is slow. The
    // tests share the result, so they copy its files into their own folders and leave the
    // originals unchanged.
    static void SetUpTestSuite() { peer_ = std::make_unique<PeerCertificates>(); }
    static void TearDownTestSuite() { peer_.reset(); }
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on with
        // missing certificates.
        ASSERT_TRUE(peer_ && peer_->ready()) << "the openssl tool could not make the certificates";
    }

    // Copies the suite's `name`.pem to `to` (PEM, or DER when the name of
    // `to` ends in .der).
    static void place(const std::string& name, const fs::path& to) {
        // Both branches need the target folder to exist; neither openssl nor copy_file creates it.
        fs::create_directories(to.parent_path());
        if (to.extension() == ".der")
            sh("openssl x509 -in " + quoted(peer_->pem(name)) + " -outform DER -out " + quoted(to));
        else
            fs::copy_file(peer_->pem(name), to, fs::copy_options::overwrite_existing);
    }

    static std::unique_ptr<PeerCertificates> peer_;
};

std::unique_ptr<PeerCertificates> PkiStoreTest::peer_;

// Runs each row against a fresh store folder: places the certificates and perhaps the CRL, asks
// the store about one server certificate, then compares the error text, the number of rejected
// copies and the untouched rest of the folder.
TEST_F(PkiStoreTest, ServerCertificateKnownAnswers) {
    struct Case {
        const char* what;
        const char* server;  // a certificate of the suite
        const char* endpointUri;
        std::vector<std::string> trusted;  // suite certificates put in trusted/certs
        std::vector<std::string> issuers;  // and in issuers/certs
        bool crl;                          // ca1's CRL in trusted/crl
        const char* refusal;               // after the subject and thumbprint; nullptr: trusted
        bool copiedToRejected = false;
    };
    // Some rows are meant to be read in pairs. The two "revoked" rows differ only in the CRL,
    // which shows that the list alone causes the refusal. "trusted self-signed" and "unknown
    // self-signed" present the same certificate and differ in whether it lies in trusted/. The
    // expired self-signed row shows that lying in trusted/ does not excuse a certificate from the
    // date check.
    const Case cases[] = {
        {"trusted self-signed", "trusted_self", "urn:plc:trusted", {"trusted_self"}, {}, false, nullptr},
        {"trusted self-signed, CRLs of others in the store",
         "trusted_self",
         "urn:plc:trusted",
         {"trusted_self", "ca1"},
         {},
         true,
         nullptr},
        {"trusted self-signed that expired",
         "expired_self",
         "urn:plc:old",
         {"expired_self"},
         {},
         false,
         " expired on 2020-01-01 00:00:00 UTC"},
        {"unknown self-signed", "trusted_self", "urn:plc:trusted", {"ca1"}, {}, false, " is not trusted", true},
        {"CA in trusted", "ca1_leaf", "urn:plc:ca1", {"ca1"}, {}, false, nullptr},
        {"CA in issuers", "ca2_leaf", "urn:plc:ca2", {}, {"ca2"}, false, nullptr},
        {"CA in trusted, its CRL does not list it", "ca1_leaf", "urn:plc:ca1", {"ca1"}, {"ca2"}, true, nullptr},
        {"CA without a CRL beside one with", "ca2_leaf", "urn:plc:ca2", {"ca1"}, {"ca2"}, true, nullptr},
        {"unknown CA", "unknown_ca_leaf", "urn:plc:stranger", {"ca1"}, {"ca2"}, true, " is not trusted", true},
        {"expired", "expired", "urn:plc:ca1", {"ca1"}, {}, false, " expired on 2021-01-02 03:04:05 UTC"},
        {"not yet valid",
         "not_yet_valid",
         "urn:plc:ca1",
         {"ca1"},
         {},
         false,
         " is not valid before 2040-01-01 00:00:00 UTC"},
        {"revoked", "revoked", "urn:plc:ca1", {"ca1"}, {}, true, " is revoked (listed in a CRL of the store)"},
        {"revoked, the CRL unused without it", "revoked", "urn:plc:ca1", {"ca1"}, {}, false, nullptr},
        {"wrong URI",
         "ca1_leaf",
         "urn:plc:other",
         {"ca1"},
         {},
         false,
         " names application URI \"urn:plc:ca1\", the endpoint names \"urn:plc:other\""},
        {"no URI",
         "no_uri",
         "urn:plc:ca1",
         {"ca1"},
         {},
         false,
         " names no application URI, the endpoint names \"urn:plc:ca1\""},
        {"key usage",
         "signing_only",
         "urn:plc:ca1",
         {"ca1"},
         {},
         false,
         " has a key usage that does not allow digital signatures and key encipherment"},
        {"client only", "client_only", "urn:plc:ca1", {"ca1"}, {}, false, " is not for a server (extended key usage)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root;
        int n = 0;
        // n++ % 2 alternates the encoding: for {"trusted_self", "ca1"} the folder gets
        // trusted_self.pem and ca1.der, so that row covers both formats.
        for (const auto& name : c.trusted)  // PEM and DER files, any name
            place(name, root / "trusted/certs" / (name + (n++ % 2 ? ".der" : ".pem")));
        // place() converts only for .der, so these .crt files hold PEM. The store has to cope with
        // that extension too.
        for (const auto& name : c.issuers) place(name, root / "issuers/certs" / (name + ".crt"));
        // Needed for rows without trusted certificates, where place() has not made the folder. The
        // README then checks that a file that is no certificate does not disturb the result.
        fs::create_directories(root / "trusted/certs");
        writeFile(root / "trusted/certs/README.txt", "not a certificate\n");
        if (c.crl) {
            fs::create_directories(root / "trusted/crl");
            fs::copy_file(peer_->dir() / "ca1.crl.pem", root / "trusted/crl/ca1.crl");
        }
        // Taken before the store is constructed, so a change made by its constructor would be
        // noticed as well.
        const auto before = snapshot(root.path());

        PkiStore store(settingsOf(root.path()));
        const PeerCertificate server = describe(peer_->pem(c.server));
        const Error err = store.checkServerCertificate(server.der, c.endpointUri);

        const std::string named =
            "opcua: the server certificate \"" + server.subject + "\" (thumbprint " + server.thumbprint + ")";
        if (c.refusal == nullptr) {
            EXPECT_FALSE(err) << err.text();
        } else if (c.copiedToRejected) {
            // rfind with position 0 tests for a prefix. The message goes on with the paths of the
            // copy, which UnknownCertificateIsCopiedAndTrustedOnceMoved compares in full.
            EXPECT_EQ(err.text().rfind(named + c.refusal, 0), 0u) << err.text();
        } else {
            EXPECT_EQ(err.text(), named + c.refusal);
        }
        EXPECT_EQ(filesIn(root / "rejected/certs"), c.copiedToRejected ? 1u : 0u);
        auto after = snapshot(root.path());
        // The copy in rejected/ is the one permitted change. It is removed from `after` only,
        // since the test itself puts nothing there and `before` has no such entry.
        std::erase_if(after, [](const auto& file) { return file.first.starts_with("rejected/"); });
        EXPECT_EQ(after, before) << "the store changed trusted/ or issuers/";
    }
}

TEST_F(PkiStoreTest, UnreadableOrTamperedServerCertificates) {
    TempDir root;
    place("ca1", root / "trusted/certs/ca1.der");
    PkiStore store(settingsOf(root.path()));
    const PeerCertificate good = describe(peer_->pem("ca1_leaf"));

    std::vector<std::uint8_t> badSignature = good.der;
    ASSERT_FALSE(badSignature.empty());
    // The signature value is the last field of a DER certificate, so flipping a bit in the last
    // byte leaves the structure readable and spoils only the signature. The store must therefore
    // get far enough to name the subject.
    badSignature[badSignature.size() - 1] ^= 0x01;
    std::vector<std::uint8_t> trailing = good.der;
    // A lone zero byte cannot begin another certificate. Bytes after the first certificate are
    // accepted only when they are certificates themselves, as the chain at the end of this test
    // shows.
    trailing.push_back(0x00);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> der;
        std::string starts;
    };
    const Case cases[] = {
        {"empty", {}, "opcua: the server sent a certificate that cannot be read: "},
        {"not DER", testing::bytesOf("-----BEGIN CERTIFICATE-----"),
         "opcua: the server sent a certificate that cannot be read: "},
        {"cut short",
         {good.der.begin(), good.der.end() - 10},
         "opcua: the server sent a certificate that cannot be read: "},
        {"bytes after it", trailing, "opcua: the server sent a certificate that cannot be read: "},
        {"bad signature", badSignature, "opcua: the server certificate \"" + good.subject + "\" (thumbprint "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Error err = store.checkServerCertificate(c.der, "urn:plc:ca1");
        ASSERT_TRUE(err);
        EXPECT_EQ(err.text().rfind(c.starts, 0), 0u) << err.text();
    }
    // The loop checked only how the message begins; this looks for the reason, which is OpenSSL's
    // own wording for a signature that does not match.
    EXPECT_NE(store.checkServerCertificate(badSignature, "urn:plc:ca1")
                  .text()
                  .find(" cannot be verified: certificate signature failure"),
              std::string::npos);
    // Damaged certificates are refused without a copy, unlike intact ones that are merely unknown.
    EXPECT_EQ(filesIn(root / "rejected/certs"), 0u);
    PkiStore noFolder(settingsOf({}));
    EXPECT_EQ(noFolder.checkServerCertificate(good.der, "urn:plc:ca1").text(),
              "opcua security: no certificate store folder to check the server certificate against");

    // The server's chain after its certificate helps to find a CA of the store.
    TempDir chainRoot;
    place("ca1", chainRoot / "trusted/certs/ca1.der");
    PkiStore chainStore(settingsOf(chainRoot.path()));
    std::vector<std::uint8_t> withChain = good.der;
    const auto ca = describe(peer_->pem("ca1")).der;
    // The chain is plain concatenation, the server's own certificate first and its CA after it.
    // The store must check the first one and not trip over the rest.
    withChain.insert(withChain.end(), ca.begin(), ca.end());
    EXPECT_FALSE(chainStore.checkServerCertificate(withChain, "urn:plc:ca1"));
}

TEST_F(PkiStoreTest, UnknownCertificateIsCopiedAndTrustedOnceMoved) {
    TempDir root;
    PkiStore store(settingsOf(root.path()));
    const PeerCertificate server = describe(peer_->pem("unknown_self"));
    // RFC 2253 lists the fields in reverse, so "/O=Plant/CN=..." comes back with CN first. The
    // assertion also proves that the escaped slash survived.
    ASSERT_EQ(server.subject, "CN=PLC 7/line:2,O=Plant");
    // SHA-1 gives 20 bytes, hence 40 hex digits. A shorter value would make the expected file name
    // below meaningless.
    ASSERT_EQ(server.thumbprint.size(), 40u);

    // The file name uses the common name only, with '/' and ':' turned into '_', and the
    // thumbprint in brackets: "PLC 7/line:2" becomes "PLC 7_line_2 [...].der".
    const fs::path rejected = root / ("rejected/certs/PLC 7_line_2 [" + server.thumbprint + "].der");
    const std::string expected = "opcua: the server certificate \"CN=PLC 7/line:2,O=Plant\" (thumbprint " +
                                 server.thumbprint + ") is not trusted; it was copied to " + rejected.string() +
                                 ": move it to " + (root / "trusted/certs").string() + " to trust it";
    EXPECT_EQ(store.checkServerCertificate(server.der, "urn:plc:7").text(), expected);
    EXPECT_EQ(readFile(rejected), server.der);
    // Shown again: the same text, the same single file.
    EXPECT_EQ(store.checkServerCertificate(server.der, "urn:plc:7").text(), expected);
    EXPECT_EQ(filesIn(root / "rejected/certs"), 1u);

    // The operator moves it; the same store object trusts it at once.
    fs::create_directories(root / "trusted/certs");
    fs::rename(rejected, root / "trusted/certs" / rejected.filename());
    // No new PkiStore is made, so this passes only if the store looks at trusted/certs again for
    // this call instead of relying on what it saw earlier.
    EXPECT_FALSE(store.checkServerCertificate(server.der, "urn:plc:7"));
    EXPECT_EQ(filesIn(root / "rejected/certs"), 0u);
}

TEST_F(PkiStoreTest, OwnCertificateCreatedOnceThenLoaded) {
    TempDir root;
    PkiSettings settings = settingsOf(root.path());
    settings.applicationUri = "urn:test:gw";
    settings.hostName = "gw.test";
    PkiStore store(settings);

    // Several connections ask at once: one certificate comes out.
    std::vector<std::shared_ptr<const OwnCertificate>> seen(4);
    // Sized before the threads start, and thread i writes only slot i, so the vectors need no
    // lock. They are read only after the joins.
    std::vector<Error> errors(4);
    {
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < seen.size(); ++i)
            threads.emplace_back([&, i] { errors[i] = store.ownCertificate(seen[i]); });
        for (auto& t : threads) t.join();
    }
    for (std::size_t i = 0; i < seen.size(); ++i) {
        ASSERT_FALSE(errors[i]) << errors[i].text();
        // Compares pointers, not contents: the callers must share one object, which rules out two
        // threads each making a certificate.
        EXPECT_EQ(seen[i], seen[0]);
    }
    const auto& own = *seen[0];
    const fs::path certFile = root / "own/certs/tarnel_gateway.der";
    const fs::path keyFile = root / "own/private/tarnel_gateway.pem";
    EXPECT_EQ(modeOf(keyFile), 0600u);
    EXPECT_EQ(modeOf(root / "own/private"), 0700u);
    EXPECT_EQ(modeOf(root / "own/certs"), 0755u);
    EXPECT_EQ(readFile(certFile), own.der);
    EXPECT_EQ(own.applicationUri, "urn:test:gw");
    EXPECT_EQ(own.privateKey.sizeBits(), 2048u);

    const auto peerView = run("openssl x509 -inform DER -in " + quoted(certFile) +
                              " -noout -nameopt RFC2253 -subject -ext subjectAltName -fingerprint -sha1");
    // In the reversed RFC 2253 order, O before CN here means that the certificate itself stores CN
    // first.
    EXPECT_NE(peerView.output.find("subject=O=tarnel,CN=tarnel gateway\n"), std::string::npos) << peerView.output;
    EXPECT_NE(peerView.output.find("URI:urn:test:gw"), std::string::npos) << peerView.output;
    EXPECT_NE(peerView.output.find("DNS:gw.test"), std::string::npos) << peerView.output;
    // The subject line also contains '=', so the output is cut at "Fingerprint" before hexAfter
    // looks for one. If the word is missing, substr throws and the test fails.
    EXPECT_EQ(hexAfter(peerView.output.substr(peerView.output.find("Fingerprint")), '='), own.thumbprint);

    // The key file and the certificate hold the two halves of one key.
    const auto modulusOfKey = run("openssl rsa -in " + quoted(keyFile) + " -noout -modulus 2>/dev/null");
    const auto modulusOfCert = run("openssl x509 -inform DER -in " + quoted(certFile) + " -noout -modulus");
    EXPECT_EQ(modulusOfKey.output, modulusOfCert.output);

    // A second store on the same folder (a restart) loads, not creates.
    settings.applicationUri = "urn:other";
    PkiStore again(settings);
    std::shared_ptr<const OwnCertificate> loaded;
    ASSERT_FALSE(again.ownCertificate(loaded));
    EXPECT_EQ(loaded->thumbprint, own.thumbprint);
    EXPECT_EQ(loaded->applicationUri, "urn:test:gw");
    EXPECT_EQ(modeOf(keyFile), 0600u);
}

TEST_F(PkiStoreTest, OwnCertificateFromGivenFiles) {
    const fs::path leafKey = peer_->dir() / "leaf.key";
    const PeerCertificate leaf = describe(peer_->pem("ca1_leaf"));
    TempDir root;
    const fs::path derCopy = root / "given.der";
    writeFile(derCopy, leaf.der);
    // The same certificate is given once as PEM and once as DER, and both must yield the same DER
    // bytes and thumbprint.
    for (const fs::path& certFile : {peer_->pem("ca1_leaf"), derCopy}) {
        SCOPED_TRACE(certFile.string());
        PkiStore store(settingsOf(root.path(), certFile, leafKey));
        std::shared_ptr<const OwnCertificate> own;
        ASSERT_FALSE(store.ownCertificate(own));
        EXPECT_EQ(own->der, leaf.der);
        EXPECT_EQ(upper(testing::toHex(own->thumbprint)), leaf.thumbprint);
        EXPECT_EQ(own->applicationUri, "urn:plc:ca1");
        EXPECT_FALSE(fs::exists(root / "own")) << "nothing created when files are given";
    }

    // Refusals name the file and never show the key.
    fs::create_directories(root / "own/certs");
    // Prepares the last row of the table: a certificate in own/certs with no private key beside
    // it. The rows before it name their own files or have no folder, so it does not serve them.
    writeFile(root / "own/certs/tarnel_gateway.der", leaf.der);
    struct Case {
        const char* what;
        PkiSettings settings;
        std::string names;
    };
    // A valid, readable key that simply belongs to ca2, so the refusal must come from comparing
    // key and certificate, not from a failure to read the file.
    const fs::path otherKey = peer_->dir() / "ca2.key";
    const Case cases[] = {
        {"key of another certificate", settingsOf(root.path(), peer_->pem("ca1_leaf"), otherKey),
         otherKey.string() + " does not belong to the certificate " + peer_->pem("ca1_leaf").string()},
        {"a certificate as the key", settingsOf(root.path(), peer_->pem("ca1_leaf"), peer_->pem("ca1")),
         peer_->pem("ca1").string() + " cannot be read"},
        {"missing certificate file", settingsOf(root.path(), root / "nope.der", leafKey), (root / "nope.der").string()},
        {"a key file alone", settingsOf(root.path(), {}, leafKey), "together"},
        {"a key as the certificate", settingsOf(root.path(), leafKey, leafKey), "the certificate " + leafKey.string()},
        {"no store folder", settingsOf({}), "no certificate store folder"},
        {"own/ with a certificate and no key", settingsOf(root.path()),
         (root / "own/private/tarnel_gateway.pem").string() + " is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PkiStore store(c.settings);
        std::shared_ptr<const OwnCertificate> own;
        const Error err = store.ownCertificate(own);
        ASSERT_TRUE(err);
        // On failure the output pointer must stay null, so a caller cannot pick up a half-loaded
        // certificate.
        EXPECT_EQ(own, nullptr);
        EXPECT_EQ(err.text().rfind("opcua security: ", 0), 0u) << err.text();
        EXPECT_NE(err.text().find(c.names), std::string::npos) << err.text();
        // "PRIVATE KEY" is part of the PEM header line of a key, so finding it would mean that
        // file contents had leaked into the message.
        EXPECT_EQ(err.text().find("PRIVATE KEY"), std::string::npos) << err.text();
    }
    // Checked after the last row: creating a fresh key for the existing certificate would give a
    // pair that does not match, so the store must report the gap and write nothing.
    EXPECT_FALSE(fs::exists(root / "own/private")) << "half a pair is never completed";
}

}  // namespace
}  // namespace tarnel::opcua::security
