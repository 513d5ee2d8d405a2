#pragma once

#include <string>

namespace signature_verifier {

// The maker's code-signing subject name; a client of the service pipe must be
// signed by it.
extern const std::u16string kTrustedSignerName;

// Whether an executable carries a valid code signature (its own, or through a
// system catalog listing its hash) and who signed it. Stateless.
class SignatureVerifier {
public:
    enum VerifyResult {
        Success = 0,
        FileNotFound = 1,
        NoSignature = 2,
        InvalidSignature = 3,
        PublisherMismatch = 4,
        SystemError = 5,
    };

    static int Verify(const std::u16string &filePath, const std::u16string &expectedSigner);
    static int VerifySignature(const std::u16string &filePath);
    static int VerifyEmbeddedSignature(const std::u16string &filePath);
    static int VerifyCatalogSignature(const std::u16string &filePath);
    static int GetSignerName(const std::u16string &filePath, std::u16string &name);
    static int GetEmbeddedSignerName(const std::u16string &filePath, std::u16string &name);
    static int GetCatalogSignerName(const std::u16string &filePath, std::u16string &name);
    static std::u16string ResultText(int code);
};

} // namespace signature_verifier
