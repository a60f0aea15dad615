/*
 * Reads and writes the store's files, tolerating whatever else lies in its folders. The folder
 * readers gather the bytes of regular files through readFileBytes, choose DER or PEM by the first
 * byte and drop what does not parse, whereas reading or parsing a single file reports its failure.
 * Both folder readers clear OpenSSL's error queue at the end, since their failed attempts would
 * otherwise show up in later error texts. Writing a file does not create its folder, so
 * makeFolders has to come first.
 */
#include "protocols/opcua/client/security/pki_files.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>

namespace tarnel::opcua::security::detail {
namespace {

// PEM text starts with "-----BEGIN", possibly after whitespace or other
// text; DER starts with a SEQUENCE tag.
bool looksLikeDer(std::span<const std::uint8_t> bytes) {
    return !bytes.empty() && bytes[0] == 0x30;
}

// Everything `readOne` finds in the PEM text of `bytes`.
template <typename Ptr, typename ReadPem>
void readPemObjects(std::span<const std::uint8_t> bytes, ReadPem readOne, std::vector<Ptr>& out) {
    // The BIO takes its length as an int. The loop below ends at the first read that fails, be it
    // at the end of the text or at a damaged object: objects before it are kept, and the failure
    // stays in the error queue for the caller to clear.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return;
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) return;
    while (auto* object = readOne(bio.get())) out.emplace_back(object);
}

std::vector<std::vector<std::uint8_t>> filesIn(const std::filesystem::path& folder) {
    std::vector<std::vector<std::uint8_t>> contents;
    std::error_code ec;
    // The error_code form turns a missing folder into an empty result instead of an exception.
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return contents;
    for (const auto& entry : it) {
        std::error_code typeEc;
        if (!entry.is_regular_file(typeEc)) continue;
        std::vector<std::uint8_t> bytes;
        // An Error tests true on failure, so this skips the file.
        if (readFileBytes(entry.path(), bytes)) continue;
        contents.push_back(std::move(bytes));
    }
    return contents;
}

}  // namespace

Error readFileBytes(const std::filesystem::path& path, std::vector<std::uint8_t>& out) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return failure("cannot read " + path.string() + ": " + ec.message());
    // Tested on the reported size, before any content is read into memory.
    if (size > maxPkiFileBytes)
        return failure("cannot read " + path.string() + ": longer than " + std::to_string(maxPkiFileBytes) + " bytes");
    std::ifstream f(path, std::ios::binary);
    if (!f) return failure("cannot read " + path.string() + ": " + std::strerror(errno));
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad()) return failure("cannot read " + path.string());
    // The caller's vector changes only on success.
    out = std::move(bytes);
    return {};
}

Error parseCertificate(std::span<const std::uint8_t> bytes, X509Ptr& out) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return failure("certificate too long");
    if (looksLikeDer(bytes)) {
        const unsigned char* p = bytes.data();
        X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
        if (!cert) return opensslFailure("parsing a DER certificate");
        // d2i_X509 moves p past what it parsed, so p short of the end means that more data
        // follows.
        if (p != bytes.data() + bytes.size()) return failure("bytes after the DER certificate");
        out = std::move(cert);
        return {};
    }
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) return opensslFailure("allocating a memory BIO");
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) return opensslFailure("neither a DER certificate nor PEM text with one");
    out = std::move(cert);
    return {};
}

std::vector<X509Ptr> certificatesIn(const std::filesystem::path& folder) {
    std::vector<X509Ptr> certs;
    for (const auto& bytes : filesIn(folder)) {
        if (looksLikeDer(bytes)) {
            const unsigned char* p = bytes.data();
            // Bytes after the certificate are ignored here, unlike in parseCertificate.
            if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()))) certs.emplace_back(cert);
        } else {
            readPemObjects(
                bytes, [](BIO* bio) { return PEM_read_bio_X509(bio, nullptr, nullptr, nullptr); }, certs);
        }
    }
    // PEM files that parsed well leave an entry too, because the read that finds no further object
    // fails.
    ERR_clear_error();  // the files that were no certificates
    return certs;
}

std::vector<X509CrlPtr> crlsIn(const std::filesystem::path& folder) {
    std::vector<X509CrlPtr> crls;
    for (const auto& bytes : filesIn(folder)) {
        if (looksLikeDer(bytes)) {
            const unsigned char* p = bytes.data();
            if (X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(bytes.size()))) crls.emplace_back(crl);
        } else {
            readPemObjects(
                bytes, [](BIO* bio) { return PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr); }, crls);
        }
    }
    ERR_clear_error();
    return crls;
}

Error makeFolders(const std::filesystem::path& folder, mode_t mode) {
    std::filesystem::path clean = folder.lexically_normal();
    if (!clean.has_filename()) clean = clean.parent_path();  // "a/b/" names a/b
    if (clean.empty()) return failure("no folder to create");
    std::filesystem::path at;
    // Only the last part gets the caller's mode: for /srv/pki/own/private with 0700, / exists
    // already, srv, pki and own get 0755 if missing, and private gets 0700.
    const auto last = std::prev(clean.end());
    for (auto part = clean.begin(); part != clean.end(); ++part) {
        at /= *part;
        if (part->empty()) continue;
        const mode_t wanted = part == last ? mode : 0755;
        // Creating first and accepting EEXIST needs no separate existence test, whose answer
        // another process could outdate.
        if (::mkdir(at.c_str(), wanted) == 0) {
            // mkdir's mode passes through the umask; the store's folders
            // get exactly theirs.
            if (::chmod(at.c_str(), wanted) != 0)
                return failure("setting the mode of " + at.string() + ": " + std::strerror(errno));
        } else if (errno != EEXIST) {
            return failure("cannot create the folder " + at.string() + ": " + std::strerror(errno));
        }
    }
    return {};
}

Error writeFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, mode_t mode) {
    std::string temp = path.string() + ".tmp-XXXXXX";
    // A file in the same folder keeps the rename within one file system, where it replaces the
    // name in one step. mkstemp puts the real name into temp.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return failure("cannot create a file beside " + path.string() + ": " + std::strerror(errno));
    Error err;
    // Set before the first byte is written, and not reduced by the umask.
    if (::fchmod(fd, mode) != 0) err = failure("setting the mode of " + temp + ": " + std::strerror(errno));
    std::span<const std::uint8_t> rest = bytes;
    while (!err && !rest.empty()) {
        // write may take fewer bytes than offered; the loop goes on with the remainder.
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            err = failure("writing " + temp + ": " + std::strerror(errno));
        } else {
            rest = rest.subspan(static_cast<std::size_t>(n));
        }
    }
    // Flushed before the rename, so that after a crash path does not name a file whose data never
    // reached the disk.
    if (!err && ::fsync(fd) != 0) err = failure("flushing " + temp + ": " + std::strerror(errno));
    // Closed after a failure too, but the first error is the one reported.
    if (::close(fd) != 0 && !err) err = failure("closing " + temp + ": " + std::strerror(errno));
    if (!err && ::rename(temp.c_str(), path.c_str()) != 0)
        err = failure("putting " + path.string() + " in place: " + std::strerror(errno));
    if (err) ::unlink(temp.c_str());
    return err;
}

}  // namespace tarnel::opcua::security::detail
