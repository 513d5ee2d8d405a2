#pragma once

// The cryptographic primitives of the CNG ("bcrypt") API that the program
// uses: system random bytes, PBKDF2 with HMAC-SHA256 and HMAC-SHA256, each
// answering an NTSTATUS as the Windows calls do. Backed by OpenSSL; tests
// install a provider that can fail any call.
#include <cstddef>
#include <cstdint>

namespace platform {

using NtStatus = int32_t;
inline constexpr NtStatus kStatusSuccess = 0;
inline constexpr NtStatus kStatusUnsuccessful = static_cast<NtStatus>(0xC0000001u);
inline constexpr NtStatus kStatusInvalidParameter = static_cast<NtStatus>(0xC000000Du);

inline bool ntSuccess(NtStatus status) {
    return status >= 0;
}

class CngProvider {
public:
    virtual ~CngProvider() = default;
    // BCryptGenRandom with the system-preferred generator.
    virtual NtStatus genRandom(uint8_t *out, size_t size) = 0;
    // BCryptDeriveKeyPBKDF2 over the SHA256 HMAC provider.
    virtual NtStatus deriveKeyPbkdf2(const uint8_t *password, size_t passwordSize, const uint8_t *salt, size_t saltSize,
                                     uint64_t iterations, uint8_t *out, size_t outSize) = 0;
    // BCryptCreateHash with the key, BCryptHashData, BCryptFinishHash into 32 bytes.
    virtual NtStatus hmacSha256(const uint8_t *key, size_t keySize, const uint8_t *data, size_t dataSize,
                                uint8_t out[32]) = 0;
};

// nullptr restores the OpenSSL provider.
void setCngProvider(CngProvider *provider);
// The provider in force.
CngProvider &cngProvider();
// The OpenSSL provider, whatever is installed (for fakes that pass calls on).
CngProvider &systemCngProvider();

} // namespace platform
