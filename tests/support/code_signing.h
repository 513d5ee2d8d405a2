#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quillon::test {

// A code-signing identity made in the test run: a certificate with the given
// common name, issued by the test certificate authority (testCertificates())
// or self-signed, and its key. PEM texts.
struct CodeSigningIdentity {
    std::string certPem;
    std::string keyPem;
};

CodeSigningIdentity makeCodeSigningIdentity(const std::string &commonName, bool issuedByTestCa = true);

// Writes the detached DER CMS signature of file to signatureFile.
void signFileDetached(const std::filesystem::path &file, const std::filesystem::path &signatureFile,
                      const CodeSigningIdentity &signer);

// Writes the test certificate authority as the only certificate of a trust bundle.
void writeTrustBundle(const std::filesystem::path &bundleFile);

// Upper-case hexadecimal SHA-256 of a file's bytes.
std::string sha256HexOfFile(const std::filesystem::path &file);

} // namespace quillon::test
