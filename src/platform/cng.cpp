/*
 * Answers the CNG primitives with OpenSSL and keeps a process-wide choice of provider. Callers go
 * through cngProvider(), which loads the installed pointer on each call and falls back to the one
 * OpenSslCng object when it is null.
 */
#include "platform/cng.h"

#include <atomic>
#include <climits>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace platform {

namespace {

class OpenSslCng : public CngProvider {
public:
    NtStatus genRandom(uint8_t *out, size_t size) override {
        // OpenSSL takes the length as an int, so a larger size is refused before the cast could
        // change it. A null buffer is accepted only with size zero.
        if (size > INT_MAX || (size > 0 && !out)) {
            return kStatusInvalidParameter;
        }
        return RAND_bytes(out, static_cast<int>(size)) == 1 ? kStatusSuccess : kStatusUnsuccessful;
    }

    NtStatus deriveKeyPbkdf2(const uint8_t *password, size_t passwordSize, const uint8_t *salt, size_t saltSize,
                             uint64_t iterations, uint8_t *out, size_t outSize) override {
        // OpenSSL counts in int; the Windows call rejects a zero count as well.
        if (iterations == 0 || iterations > INT_MAX || passwordSize > INT_MAX || saltSize > INT_MAX ||
            outSize > INT_MAX || !out) {
            return kStatusInvalidParameter;
        }
        // Stands in for a null password or salt, so an empty one, passed with size zero, still
        // gives OpenSSL a valid address.
        static const uint8_t empty = 0;
        const int ok =
            PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(password ? password : &empty),
                              static_cast<int>(passwordSize), salt ? salt : &empty, static_cast<int>(saltSize),
                              static_cast<int>(iterations), EVP_sha256(), static_cast<int>(outSize), out);
        return ok == 1 ? kStatusSuccess : kStatusUnsuccessful;
    }

    NtStatus hmacSha256(const uint8_t *key, size_t keySize, const uint8_t *data, size_t dataSize,
                        uint8_t out[32]) override {
        // Only the key size is limited: HMAC takes it as an int, but the data size as a size_t.
        if (keySize > INT_MAX || !out) {
            return kStatusInvalidParameter;
        }
        static const uint8_t empty = 0;
        unsigned int length = 0;
        const unsigned char *result = HMAC(EVP_sha256(), key ? key : &empty, static_cast<int>(keySize),
                                           data ? data : &empty, dataSize, out, &length);
        return result && length == 32 ? kStatusSuccess : kStatusUnsuccessful;
    }
};

// Not owned: an installed provider must outlive every call made through it.
std::atomic<CngProvider *> g_provider{nullptr};

} // namespace

void setCngProvider(CngProvider *provider) {
    g_provider.store(provider);
}

CngProvider &systemCngProvider() {
    static OpenSslCng own;
    return own;
}

CngProvider &cngProvider() {
    CngProvider *p = g_provider.load();
    return p ? *p : systemCngProvider();
}

} // namespace platform
