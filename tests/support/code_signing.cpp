/*
 * Makes code-signing certificates, signs files with detached CMS signatures and hashes files, all
 * through OpenSSL. makeCodeSigningIdentity() returns certificate and key as PEM text, which
 * signFileDetached() parses again, so no OpenSSL object leaves this code. writeTrustBundle()
 * writes the authority that issues the default identities; a self-signed identity does not chain
 * to it. Checked steps that fail throw std::runtime_error.
 */
#include "support/code_signing.h"

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "support/test_certs.h"

namespace quillon::test {

namespace {

// One deleter for every OpenSSL type held here, so an exception from check() still frees what was
// built so far.
struct Free {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(X509 *p) const { X509_free(p); }
    void operator()(BIO *p) const { BIO_free(p); }
    void operator()(CMS_ContentInfo *p) const { CMS_ContentInfo_free(p); }
};

void check(bool ok, const char *what) {
    if (!ok) {
        throw std::runtime_error(std::string("code signing: ") + what);
    }
}

std::unique_ptr<BIO, Free> memBio(const std::string &text) {
    // The BIO reads the string in place without a copy, so text must outlive it. The readers below
    // finish parsing before either goes away.
    return std::unique_ptr<BIO, Free>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::unique_ptr<X509, Free> readCert(const std::string &pem) {
    auto bio = memBio(pem);
    return std::unique_ptr<X509, Free>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::unique_ptr<EVP_PKEY, Free> readKey(const std::string &pem) {
    auto bio = memBio(pem);
    return std::unique_ptr<EVP_PKEY, Free>(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::string toPem(X509 *cert) {
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    char *data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    // data points into the BIO's own memory; the string is copied out before bio is destroyed on
    // return.
    return std::string(data, static_cast<size_t>(n));
}

std::string toPem(EVP_PKEY *key) {
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    // No cipher is given, so the key is written unencrypted and readKey() needs no passphrase.
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

// Key generation is the slow part: one key serves every identity of the run.
EVP_PKEY *sharedKey() {
    static std::unique_ptr<EVP_PKEY, Free> key;
    static std::once_flag once;
    // If generation throws, the flag stays unset and the next caller tries again.
    std::call_once(once, [] {
        key.reset(EVP_RSA_gen(2048));
        check(key != nullptr, "key generation");
    });
    return key.get();
}

} // namespace

CodeSigningIdentity makeCodeSigningIdentity(const std::string &commonName, bool issuedByTestCa) {
    static long serial = 1000;
    EVP_PKEY *key = sharedKey();
    std::unique_ptr<X509, Free> cert(X509_new());
    // The version field counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    // The first certificate gets 1001 and each later one the next number, which tells apart
    // certificates that share an issuer and a key.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
    // Valid from an hour ago, which allows for small clock differences, until 30 days from now
    // (3600 * 24 * 30 = 2592000 seconds).
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 30);
    X509_set_pubkey(cert.get(), key);
    // This is the certificate's own name object, so the entry added next goes straight into the
    // certificate. It must be filled in before the self-signed branch copies it as the issuer.
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(commonName.c_str()),
                               -1, -1, 0);
    std::unique_ptr<X509, Free> ca;
    std::unique_ptr<EVP_PKEY, Free> caKey;
    if (issuedByTestCa) {
        ca = readCert(testCertificates().caCertPem);
        caKey = readKey(testCertificates().caKeyPem);
        check(ca && caKey, "test CA");
        X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
    } else {
        X509_set_issuer_name(cert.get(), name);
    }
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuedByTestCa ? ca.get() : cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_ext_key_usage, "codeSigning");
    X509_add_ext(cert.get(), ext, -1);
    // X509_add_ext stored a copy, so ours is still to be freed.
    X509_EXTENSION_free(ext);
    // Signing comes last because the signature covers all the fields above; a change after it
    // would invalidate the certificate.
    check(X509_sign(cert.get(), issuedByTestCa ? caKey.get() : key, EVP_sha256()) > 0, "certificate signature");
    return CodeSigningIdentity{toPem(cert.get()), toPem(key)};
}

void signFileDetached(const std::filesystem::path &file, const std::filesystem::path &signatureFile,
                      const CodeSigningIdentity &signer) {
    auto cert = readCert(signer.certPem);
    auto key = readKey(signer.keyPem);
    check(cert && key, "signer");
    std::unique_ptr<BIO, Free> data(BIO_new_file(file.c_str(), "rb"));
    check(data != nullptr, "file to sign");
    // CMS_DETACHED leaves the file's content out of the signature, and CMS_BINARY keeps line ends
    // from being converted, so the exact bytes are signed. The signer's certificate is embedded,
    // but no others are passed: a verifier must get the authority from elsewhere, such as the
    // trust bundle.
    std::unique_ptr<CMS_ContentInfo, Free> cms(
        CMS_sign(cert.get(), key.get(), nullptr, data.get(), CMS_DETACHED | CMS_BINARY));
    check(cms != nullptr, "CMS_sign");
    std::unique_ptr<BIO, Free> out(BIO_new_file(signatureFile.c_str(), "wb"));
    check(out != nullptr && i2d_CMS_bio(out.get(), cms.get()) == 1, "write signature");
}

void writeTrustBundle(const std::filesystem::path &bundleFile) {
    writeTextFile(bundleFile.string(), testCertificates().caCertPem);
}

std::string sha256HexOfFile(const std::filesystem::path &file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string bytes = buffer.str();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    // Two digits per byte, high half first: 0xAF becomes "AF", and the 32-byte digest 64
    // characters.
    for (unsigned int i = 0; i < size; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

} // namespace quillon::test
