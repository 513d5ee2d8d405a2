#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Code signatures of the simulated host. A file's signature is a detached
// CMS (PKCS#7) signature in DER beside it ("<file>.p7s"); a signature is
// trusted when its chain ends in a certificate of the host's trust bundle.
// System catalogs are files in the System32\CatRoot folder listing member
// hashes (one upper-case hexadecimal SHA-256 per line), each signed the same
// way. The functions answer with the status numbers of the host's trust calls.
namespace platform::codesign {

inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kTrustENoSignature = 0x800B0100;
inline constexpr uint32_t kTrustESubjectNotTrusted = 0x800B0004;
inline constexpr uint32_t kTrustEBadDigest = 0x80096010;
inline constexpr uint32_t kCertEUntrustedRoot = 0x800B0109;
inline constexpr uint32_t kCryptENoMatch = 0x80092009;
inline constexpr uint32_t kCryptEFileError = 0x80092003;
inline constexpr uint32_t kErrorFileNotFound = 2;

std::filesystem::path signatureFileFor(const std::filesystem::path &file);
// <sysroot>/trust/codesign-roots.pem: PEM certificates the host trusts for code.
std::filesystem::path trustBundlePath();
// <System32>/CatRoot
std::filesystem::path catalogFolder();

// WinVerifyTrust on the file's own signature: kSuccess, kTrustENoSignature
// when it has none, another status when it does not verify.
uint32_t verifyFileTrust(const std::filesystem::path &file);

// The hash a catalog lists a file under. False with *error when unreadable.
bool calcFileHash(const std::filesystem::path &file, std::vector<uint8_t> *hash, uint32_t *error);
// The first catalog (in name order) that lists the hash; empty when none.
std::filesystem::path findCatalogForHash(const std::vector<uint8_t> &hash);
// WinVerifyTrust on a catalog member: the catalog's signature must verify and
// the catalog must list memberTag (upper-case hexadecimal of the hash).
uint32_t verifyCatalogMemberTrust(const std::filesystem::path &catalog, const std::string &memberTag);

// The signer's simple display name of the file's signature. The name is only
// taken from a signature that verified: kCryptENoMatch when the file has no
// signature, the failing trust status when it does not verify.
uint32_t querySignerName(const std::filesystem::path &file, std::u16string *name);

} // namespace platform::codesign
