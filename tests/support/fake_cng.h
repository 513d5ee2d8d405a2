/*
 * Counts the random, PBKDF2 and HMAC calls and lets a test make each kind fail on its own. The
 * object installs itself as the provider when built; a call then returns the failure status or
 * goes on to systemCngProvider().
 */
#pragma once

// A CNG provider for tests: while one lives, the platform's bcrypt calls go
// through it; each call passes to OpenSSL unless the test told it to fail.
#include "platform/cng.h"

namespace quillon::test {

class FakeCng : public platform::CngProvider {
public:
    FakeCng() { platform::setCngProvider(this); }
    // Sets no provider rather than the one before, so two of these must not overlap: the end of
    // one would also take out the other.
    ~FakeCng() override { platform::setCngProvider(nullptr); }
    FakeCng(const FakeCng &) = delete;
    FakeCng &operator=(const FakeCng &) = delete;

    platform::NtStatus genRandom(uint8_t *out, size_t size) override {
        // Counted before the switch is looked at, so failed calls count too. A failed call leaves
        // out unwritten.
        ++randomCalls;
        return failRandom ? platform::kStatusUnsuccessful : platform::systemCngProvider().genRandom(out, size);
    }
    platform::NtStatus deriveKeyPbkdf2(const uint8_t *password, size_t passwordSize, const uint8_t *salt,
                                       size_t saltSize, uint64_t iterations, uint8_t *out, size_t outSize) override {
        ++pbkdf2Calls;
        return failPbkdf2 ? platform::kStatusUnsuccessful
                          : platform::systemCngProvider().deriveKeyPbkdf2(password, passwordSize, salt, saltSize,
                                                                          iterations, out, outSize);
    }
    platform::NtStatus hmacSha256(const uint8_t *key, size_t keySize, const uint8_t *data, size_t dataSize,
                                  uint8_t out[32]) override {
        ++hmacCalls;
        return failHmac ? platform::kStatusUnsuccessful
                        : platform::systemCngProvider().hmacSha256(key, keySize, data, dataSize, out);
    }

    bool failRandom = false;
    bool failPbkdf2 = false;
    bool failHmac = false;
    int randomCalls = 0;
    int pbkdf2Calls = 0;
    int hmacCalls = 0;
};

} // namespace quillon::test
