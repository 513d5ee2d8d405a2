/*
 * Creates a small certificate authority and two server certificates signed by it, all in memory,
 * and hands them out as PEM text. Keys and certificates are held in owning pointers while they are
 * built; a failed key, extension or signature throws. The work is done on first use and the result
 * is shared by later callers in the process, so different runs have different keys.
 */
#include "support/test_certs.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace quillon::test {

namespace {

// One deleter with an overload per OpenSSL type, so the three pointer aliases can share it.
struct Free {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(X509 *p) const { X509_free(p); }
    void operator()(BIO *p) const { BIO_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;

void check(bool ok, const char *what) {
    if (!ok) {
        throw std::runtime_error(std::string("test certificate: ") + what);
    }
}

KeyPtr makeKey() {
    KeyPtr key(EVP_RSA_gen(2048));
    check(key != nullptr, "RSA key generation");
    return key;
}

// The context supplies issuer and subject to extensions that derive their value from them.
// X509_add_ext stores a copy, so the extension is freed here; -1 appends it.
void addExt(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null issuer makes the certificate self-signed, with its own name and key standing in for the
// issuer's. altNames is used for server certificates and ignored when ca is true.
CertPtr makeCert(EVP_PKEY *key, const char *cn, long serial, X509 *issuer, EVP_PKEY *issuerKey, bool ca,
                 const char *altNames = "DNS:localhost,IP:127.0.0.1") {
    CertPtr cert(X509_new());
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago, so a slightly slow clock still accepts it, until 3600 * 24 * 30 =
    // 2592000 seconds from now, which is 30 days.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 30);
    X509_set_pubkey(cert.get(), key);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
    X509 *signer = issuer ? issuer : cert.get();
    // The subject must be filled in by now: when self-signed, signer is this very certificate and
    // its name is copied as the issuer.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (ca) {
        addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExt(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
        addExt(cert.get(), signer, NID_subject_alt_name, altNames);
        addExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    }
    // Signing comes last because the signature covers all fields and extensions set above; a later
    // change would invalidate it.
    check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign");
    return cert;
}

std::string pem(X509 *cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    char *data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    // The data belongs to the BIO and has no terminating zero, so it is copied by length before
    // the BIO is freed.
    return std::string(data, static_cast<size_t>(n));
}

std::string pem(EVP_PKEY *key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // The null cipher writes the private key unencrypted, so reading it takes no passphrase.
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

} // namespace

const TestCertificates &testCertificates() {
    static TestCertificates certs;
    static std::once_flag once;
    // Concurrent first callers wait for one generation. If it throws, the flag stays unset and the
    // next call tries again.
    std::call_once(once, [] {
        KeyPtr caKey = makeKey();
        CertPtr ca = makeCert(caKey.get(), "Quillon Test CA", 1, nullptr, nullptr, true);
        KeyPtr serverKey = makeKey();
        CertPtr server = makeCert(serverKey.get(), "localhost", 2, ca.get(), caKey.get(), false);
        certs.caCertPem = pem(ca.get());
        certs.caKeyPem = pem(caKey.get());
        certs.serverCertPem = pem(server.get());
        certs.serverKeyPem = pem(serverKey.get());
        KeyPtr otherKey = makeKey();
        CertPtr other = makeCert(otherKey.get(), "other.example", 3, ca.get(), caKey.get(), false, "DNS:other.example");
        certs.otherNameCertPem = pem(other.get());
        certs.otherNameKeyPem = pem(otherKey.get());
    });
    return certs;
}

// Creates the parent folders and replaces existing content. Returning the path lets a call stand
// directly where a file name is expected.
std::string writeTextFile(const std::string &path, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return path;
}

} // namespace quillon::test
