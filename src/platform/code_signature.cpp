/*
 * Verifies files against detached CMS signatures kept beside them, hashes files and looks hashes
 * up in signed catalogs. verifyDetached does the signature work for verifyFileTrust,
 * verifyCatalogMemberTrust and querySignerName. For catalogs the calls chain: calcFileHash gives
 * the digest, findCatalogForHash finds a catalog that lists it, and verifyCatalogMemberTrust
 * checks that catalog's own signature before its listing counts.
 */
#include "platform/code_signature.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <system_error>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/sysroot.h"
#include "platform/text.h"

namespace platform::codesign {

namespace {

struct Free {
    void operator()(BIO *p) const { BIO_free(p); }
    void operator()(CMS_ContentInfo *p) const { CMS_ContentInfo_free(p); }
    void operator()(X509_STORE *p) const { X509_STORE_free(p); }
    void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); }
    // Frees the stack alone, not its certificates: CMS_get0_signers lends those out of the CMS
    // structure.
    void operator()(STACK_OF(X509) * p) const { sk_X509_free(p); }
};

bool fileExists(const std::filesystem::path &file) {
    std::error_code ec;
    // The error_code overload turns a failed lookup into false instead of an exception; a
    // directory is false too.
    return std::filesystem::is_regular_file(file, ec);
}

// The trust bundle as a store for code signatures (any key usage of the
// signer is accepted; the chain must end in a bundled certificate).
std::unique_ptr<X509_STORE, Free> loadTrustStore() {
    std::unique_ptr<X509_STORE, Free> store(X509_STORE_new());
    if (!store) {
        return nullptr;
    }
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    std::unique_ptr<BIO, Free> bio(BIO_new_file(trustBundlePath().c_str(), "r"));
    // A bundle that cannot be opened leaves the store empty rather than null, so the failure shows
    // up later as a chain that ends in no trusted root.
    if (bio) {
        while (X509 *cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
            X509_STORE_add_cert(store.get(), cert);
            // The store holds its own reference to the certificate, so the one from the PEM reader
            // has to be released here.
            X509_free(cert);
        }
    }
    // The loop ends by failing to read another certificate, which leaves an error queued even
    // after a good bundle. Without clearing it, a later look at the queue could find it.
    ERR_clear_error();
    return store;
}

// Reads the detached signature of file.
std::unique_ptr<CMS_ContentInfo, Free> readSignature(const std::filesystem::path &file) {
    std::unique_ptr<BIO, Free> bio(BIO_new_file(signatureFileFor(file).c_str(), "rb"));
    if (!bio) {
        ERR_clear_error();
        return nullptr;
    }
    std::unique_ptr<CMS_ContentInfo, Free> cms(d2i_CMS_bio(bio.get(), nullptr));
    ERR_clear_error();
    return cms;
}

// Verifies file against its signature; on success *signers holds the signer
// certificates (owned by the CMS structure).
uint32_t verifyDetached(const std::filesystem::path &file, CMS_ContentInfo **cmsOut) {
    if (!fileExists(file)) {
        return kErrorFileNotFound;
    }
    // The order of the checks decides the answer: a missing file comes first, then a missing
    // signature, and a signature that is there but cannot be parsed counts as a bad digest.
    if (!fileExists(signatureFileFor(file))) {
        return kTrustENoSignature;
    }
    std::unique_ptr<CMS_ContentInfo, Free> cms = readSignature(file);
    if (!cms) {
        return kTrustEBadDigest;
    }
    std::unique_ptr<X509_STORE, Free> store = loadTrustStore();
    std::unique_ptr<BIO, Free> data(BIO_new_file(file.c_str(), "rb"));
    if (!store || !data) {
        ERR_clear_error();
        return kCryptEFileError;
    }
    // The signer's certificate comes from the signature itself, as no extra ones are passed, and
    // the content comes from the file because the signature is detached. CMS_BINARY keeps line
    // endings from being translated, which would change the digest.
    const int ok = CMS_verify(cms.get(), nullptr, store.get(), data.get(), nullptr, CMS_BINARY);
    if (ok != 1) {
        // Read before the queue is cleared, since the reason for the failure is known only from
        // there.
        const unsigned long err = ERR_peek_last_error();
        ERR_clear_error();
        // A chain that ends outside the bundle is "untrusted root"; anything
        // else (altered file, broken signature) is a bad digest.
        return ERR_GET_LIB(err) == ERR_LIB_CMS && ERR_GET_REASON(err) == CMS_R_CERTIFICATE_VERIFY_ERROR
                   ? kCertEUntrustedRoot
                   : kTrustEBadDigest;
    }
    // Ownership passes to the caller only on success and only when asked for; otherwise the
    // structure is freed here and *cmsOut stays untouched.
    if (cmsOut) {
        *cmsOut = cms.release();
    }
    return kSuccess;
}

std::string entryText(X509_NAME *name, int nid) {
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) {
        return {};
    }
    ASN1_STRING *value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char *utf8 = nullptr;
    // Converts whatever string type the certificate uses into a newly allocated UTF-8 buffer,
    // which must go back through OPENSSL_free once copied.
    const int n = ASN1_STRING_to_UTF8(&utf8, value);
    if (n < 0) {
        return {};
    }
    std::string text(reinterpret_cast<char *>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    return text;
}

// The simple display name: the common name, else the organisation, the
// organisational unit or the e-mail address.
std::string simpleDisplayName(X509 *cert) {
    X509_NAME *subject = X509_get_subject_name(cert);
    for (int nid : {NID_commonName, NID_organizationName, NID_organizationalUnitName, NID_pkcs9_emailAddress}) {
        std::string text = entryText(subject, nid);
        if (!text.empty()) {
            return text;
        }
    }
    return {};
}

// Gives two digits a byte, high half first: 0xAF becomes "AF", and a 32-byte hash 64 characters.
// Upper case matters because catalogLists compares with upper-cased lines.
std::string hexUpper(const std::vector<uint8_t> &bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

bool catalogLists(const std::filesystem::path &catalog, const std::string &memberTag) {
    std::ifstream in(catalog);
    std::string line;
    while (std::getline(in, line)) {
        // Dropping all whitespace also removes the carriage return of a CRLF file. With the
        // upper-casing below, a line "ab 0f" matches the tag "AB0F"; the tag itself is compared as
        // given, so it must already be in that form.
        line.erase(std::remove_if(line.begin(), line.end(), [](unsigned char c) { return std::isspace(c); }),
                   line.end());
        std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) { return std::toupper(c); });
        if (!line.empty() && line == memberTag) {
            return true;
        }
    }
    return false;
}

} // namespace

std::filesystem::path signatureFileFor(const std::filesystem::path &file) {
    // Appends to the whole name instead of replacing the extension: "app.exe" gives "app.exe.p7s".
    return std::filesystem::path(file.string() + ".p7s");
}

std::filesystem::path trustBundlePath() {
    return sysrootFile(std::filesystem::path("trust") / "codesign-roots.pem");
}

std::filesystem::path catalogFolder() {
    const std::filesystem::path system = knownFolder(KnownFolder::System);
    // An unknown system folder stays empty; appending to it would give a relative "CatRoot" under
    // the working directory.
    return system.empty() ? system : system / "CatRoot";
}

uint32_t verifyFileTrust(const std::filesystem::path &file) {
    return verifyDetached(file, nullptr);
}

// Computes the SHA-256 of the file in pieces. *error is set on every path, but *hash is changed
// only once the whole file has been read.
bool calcFileHash(const std::filesystem::path &file, std::vector<uint8_t> *hash, uint32_t *error) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        *error = kErrorFileNotFound;
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        *error = kCryptEFileError;
        return false;
    }
    std::vector<char> chunk(1 << 16);
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        // The last read usually comes up short and sets the fail bit, yet its bytes still count. A
        // file of 70000 bytes is hashed as 65536 and then 4464, after which the loop ends.
        if (in.gcount() > 0) {
            EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<size_t>(in.gcount()));
        }
    }
    // Reaching the end also sets the fail bit, so only bad() tells a real read error from a normal
    // finish.
    if (in.bad()) {
        *error = kCryptEFileError;
        return false;
    }
    // Makes room for the largest digest OpenSSL has, then cuts the vector to the 32 bytes SHA-256
    // writes.
    hash->assign(EVP_MAX_MD_SIZE, 0);
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx.get(), hash->data(), &size);
    hash->resize(size);
    *error = kSuccess;
    return true;
}

// Returns an empty path when no catalog lists the hash or the folder cannot be opened. Only the
// listing is looked at here; the signature is left to verifyCatalogMemberTrust.
std::filesystem::path findCatalogForHash(const std::vector<uint8_t> &hash) {
    std::error_code ec;
    std::vector<std::filesystem::path> catalogs;
    for (const auto &entry : std::filesystem::directory_iterator(catalogFolder(), ec)) {
        if (entry.is_regular_file(ec) && entry.path().extension() == ".cat") {
            catalogs.push_back(entry.path());
        }
    }
    // Directory order is unspecified, so sorting makes the same catalog win each time when several
    // list the hash.
    std::sort(catalogs.begin(), catalogs.end());
    const std::string tag = hexUpper(hash);
    for (const auto &catalog : catalogs) {
        if (catalogLists(catalog, tag)) {
            return catalog;
        }
    }
    return {};
}

uint32_t verifyCatalogMemberTrust(const std::filesystem::path &catalog, const std::string &memberTag) {
    // The signature comes first, so a catalog that fails it reports that status whatever it lists.
    const uint32_t status = verifyDetached(catalog, nullptr);
    if (status != kSuccess) {
        return status;
    }
    return catalogLists(catalog, memberTag) ? kSuccess : kTrustESubjectNotTrusted;
}

uint32_t querySignerName(const std::filesystem::path &file, std::u16string *name) {
    name->clear();
    // Checked ahead of verifyDetached so that a file without a signature gives kCryptENoMatch here
    // instead of kTrustENoSignature.
    if (!fileExists(signatureFileFor(file))) {
        return kCryptENoMatch;
    }
    CMS_ContentInfo *raw = nullptr;
    const uint32_t status = verifyDetached(file, &raw);
    if (status != kSuccess) {
        return status;
    }
    // Takes over the structure released by verifyDetached. It is declared before the signer stack
    // and so outlives it, keeping the borrowed certificates valid while the name is read.
    std::unique_ptr<CMS_ContentInfo, Free> cms(raw);
    std::unique_ptr<STACK_OF(X509), Free> signers(CMS_get0_signers(cms.get()));
    if (!signers || sk_X509_num(signers.get()) < 1) {
        return kTrustEBadDigest;
    }
    *name = utf8ToUtf16(simpleDisplayName(sk_X509_value(signers.get(), 0)));
    return kSuccess;
}

} // namespace platform::codesign
