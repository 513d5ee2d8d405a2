/*
 * Decides whether a file carries a valid code signature and who signed it, trying the file's own
 * signature first and then a system catalog that lists its hash. Verify checks the signature
 * before it asks for the signer, and both steps follow the same embedded-then-catalog order.
 * Results are int codes from VerifyResult, which ResultText turns into Chinese display text. No
 * result is kept between calls.
 */
#include "biz_common/utils/win/signature_verifier.h"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/log/log.h"
#include "platform/code_signature.h"
#include "platform/last_error.h"
#include "platform/local_names.h"
#include "platform/text.h"

namespace signature_verifier {

const std::u16string kTrustedSignerName = u"Kelvora Technology Co., Ltd.";

namespace cs = platform::codesign;

namespace {

std::filesystem::path toPath(const std::u16string &file) {
    return platform::localPath(file);
}

// An empty path is refused before the file system is asked. The error_code overload reports a
// failed query as false instead of throwing. A directory also counts as existing here; findCatalog
// is stricter and wants a regular file.
bool fileAttributesValid(const std::u16string &file) {
    std::error_code ec;
    return !file.empty() && std::filesystem::exists(toPath(file), ec);
}

// Upper-case hex without prefix or padding: 0x800B0100 gives "800B0100" and 0 gives "0". A 32-bit
// value needs at most eight digits, so the buffer suffices.
std::string hexStatus(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", value);
    return text;
}

// Two upper-case digits for each byte, so the bytes 0A FF give "0AFF"; the zero padding keeps the
// tag at twice the hash length. The third character of the buffer is for the terminating NUL.
std::string memberTag(const std::vector<uint8_t> &hash) {
    std::string tag;
    char byte[3];
    for (uint8_t b : hash) {
        std::snprintf(byte, sizeof byte, "%02X", b);
        tag += byte;
    }
    return tag;
}

// The catalog that lists the file: 0 with *catalog, or 1 / 5 / 2.
int findCatalog(const std::u16string &file, std::filesystem::path *catalog) {
    std::vector<uint8_t> hash;
    uint32_t error = 0;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(toPath(file), ec)) {
        return SignatureVerifier::FileNotFound;
    }
    if (!cs::calcFileHash(toPath(file), &hash, &error)) {
        // The file can vanish between the check above and the hashing, so that error still maps to
        // FileNotFound; other hashing failures are SystemError.
        return error == cs::kErrorFileNotFound ? SignatureVerifier::FileNotFound : SignatureVerifier::SystemError;
    }
    *catalog = cs::findCatalogForHash(hash);
    return catalog->empty() ? SignatureVerifier::NoSignature : SignatureVerifier::Success;
}

} // namespace

int SignatureVerifier::Verify(const std::u16string &filePath, const std::u16string &expectedSigner) {
    const int verified = VerifySignature(filePath);
    if (verified != Success) {
        return verified;
    }
    std::u16string name;
    const int named = GetSignerName(filePath, name);
    // The comparison is exact, case and punctuation included. A name that could not be read
    // returns its own code, not PublisherMismatch.
    if (named == Success && name != expectedSigner) {
        return PublisherMismatch;
    }
    return named;
}

int SignatureVerifier::VerifySignature(const std::u16string &filePath) {
    if (!fileAttributesValid(filePath)) {
        return FileNotFound;
    }
    const int embedded = VerifyEmbeddedSignature(filePath);
    if (embedded == Success) {
        return Success;
    }
    const int catalog = VerifyCatalogSignature(filePath);
    // A signature of its own that failed is the finding about this file; no
    // catalog listing it does not make it an unsigned file.
    if (embedded == InvalidSignature && catalog == NoSignature) {
        return InvalidSignature;
    }
    // Without a valid embedded signature the catalog result stands: NoSignature from the file and
    // SystemError from the catalog give SystemError.
    return catalog;
}

int SignatureVerifier::VerifyEmbeddedSignature(const std::u16string &filePath) {
    const uint32_t status = cs::verifyFileTrust(toPath(filePath));
    LOG_INFO(LogModule::Global) << "WinVerifyTrust status: " << hexStatus(status);
    LOG_INFO(LogModule::Global) << "WinVerifyTrust last error: " << hexStatus(platform::getLastError());
    if (status == cs::kSuccess) {
        return Success;
    }
    return status == cs::kTrustENoSignature ? NoSignature : InvalidSignature;
}

int SignatureVerifier::VerifyCatalogSignature(const std::u16string &filePath) {
    std::filesystem::path catalog;
    const int found = findCatalog(filePath, &catalog);
    if (found != Success) {
        return found;
    }
    std::vector<uint8_t> hash;
    uint32_t error = 0;
    cs::calcFileHash(toPath(filePath), &hash, &error);
    const uint32_t status = cs::verifyCatalogMemberTrust(catalog, memberTag(hash));
    if (status == cs::kSuccess) {
        return Success;
    }
    return status == cs::kTrustENoSignature ? NoSignature : InvalidSignature;
}

int SignatureVerifier::GetSignerName(const std::u16string &filePath, std::u16string &name) {
    // Neither helper touches name unless it succeeds, so clearing it here is what leaves it empty
    // on failure instead of holding the caller's old text.
    name.clear();
    if (!fileAttributesValid(filePath)) {
        return FileNotFound;
    }
    const int embedded = GetEmbeddedSignerName(filePath, name);
    if (embedded == Success) {
        return Success;
    }
    return GetCatalogSignerName(filePath, name);
}

int SignatureVerifier::GetEmbeddedSignerName(const std::u16string &filePath, std::u16string &name) {
    std::u16string signer;
    const uint32_t status = cs::querySignerName(toPath(filePath), &signer);
    if (status == cs::kCryptENoMatch) {
        return NoSignature;
    }
    // Only a signature that verified names its signer.
    if (status != cs::kSuccess || signer.empty()) {
        return SystemError;
    }
    name = signer;
    return Success;
}

int SignatureVerifier::GetCatalogSignerName(const std::u16string &filePath, std::u16string &name) {
    std::filesystem::path catalog;
    const int found = findCatalog(filePath, &catalog);
    if (found != Success) {
        return found;
    }
    std::u16string signer;
    // The signer read here is the catalog's, not one stored in the file. An unreadable or empty
    // name gives NoSignature, where the embedded variant reports SystemError.
    if (cs::querySignerName(catalog, &signer) != cs::kSuccess || signer.empty()) {
        return NoSignature;
    }
    name = signer;
    return Success;
}

std::u16string SignatureVerifier::ResultText(int code) {
    switch (code) {
    case Success:
        return u"验证通过";
    case FileNotFound:
        return u"文件不存在";
    case NoSignature:
        return u"文件无签名";
    case InvalidSignature:
        return u"签名无效";
    case PublisherMismatch:
        return u"发布者不匹配";
    case SystemError:
        return u"系统错误";
    default:
        return u"未知错误";
    }
}

} // namespace signature_verifier
