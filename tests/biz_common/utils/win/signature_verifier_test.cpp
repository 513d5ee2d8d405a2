/*
 * Checks signature verification against real files that each test creates, signs with identities
 * made on the spot and, in some cases, alters afterwards. The fixture prepares a folder and the
 * trust bundle first; its helpers then write plain files, files with a detached signature, or
 * signed catalogs of file hashes. The tests run the whole check and its embedded and catalog steps
 * separately, so they pin which failure wins as well as each result code. The end covers the log
 * lines of a failed check and the fixed result texts.
 */
#include "biz_common/utils/win/signature_verifier.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/code_signature.h"
#include "platform/last_error.h"
#include "support/ascii16.h"
#include "support/code_signing.h"
#include "support/log_capture.h"
#include "support/temp_sysroot.h"
#include "support/test_certs.h"

using signature_verifier::kTrustedSignerName;
using signature_verifier::SignatureVerifier;
namespace fs = std::filesystem;
namespace qt = quillon::test;

namespace {

using quillon::test::u16;

// Must spell the same name as kTrustedSignerName: files are signed with this one and the tests
// expect the other back, compared case-sensitively.
const std::string kSigner = "Kelvora Technology Co., Ltd.";

class SignatureVerifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = qt::makeTempDir("signed");
        // Written to the path the platform layer names, before a test verifies anything. Without
        // it the signatures expected to succeed would have nothing to be trusted against.
        qt::writeTrustBundle(platform::codesign::trustBundlePath());
    }

    // The result has no signature file, so on its own it is the unsigned case.
    fs::path makeFile(const std::string &name, const std::string &content = "MZ executable bytes") {
        fs::path file = dir_ / name;
        qt::writeTextFile(file.string(), content);
        return file;
    }

    // The signature covers the bytes as they are at this call. Writing to the file later leaves
    // the old signature in place, which is how the tampered cases are built.
    fs::path makeSigned(const std::string &name, const qt::CodeSigningIdentity &signer) {
        fs::path file = makeFile(name);
        qt::signFileDetached(file, platform::codesign::signatureFileFor(file), signer);
        return file;
    }

    // A signed catalog in the host's catalog folder listing the given files.
    void makeCatalog(const std::string &name, const std::vector<fs::path> &members,
                     const qt::CodeSigningIdentity &signer) {
        fs::path catalog = platform::codesign::catalogFolder() / name;
        std::string text;
        for (const fs::path &member : members) {
            // A member is recorded by the hash of its contents alone, not by name or path, so it
            // must exist with its final bytes before this runs.
            text += qt::sha256HexOfFile(member) + "\r\n";
        }
        qt::writeTextFile(catalog.string(), text);
        // The catalog text has to be on disk by now, because the signature is made over that file.
        qt::signFileDetached(catalog, platform::codesign::signatureFileFor(catalog), signer);
    }

    fs::path dir_;
};

} // namespace

TEST_F(SignatureVerifierTest, ResultsForEachKindOfFile) {
    static const qt::CodeSigningIdentity maker = qt::makeCodeSigningIdentity(kSigner);
    static const qt::CodeSigningIdentity other = qt::makeCodeSigningIdentity("Other Publisher Ltd.");
    // Same signer name as the maker but outside the trust bundle, so a matching name alone must
    // not pass.
    static const qt::CodeSigningIdentity untrusted = qt::makeCodeSigningIdentity(kSigner, false);
    const fs::path good = makeSigned("good.exe", maker);
    const fs::path foreign = makeSigned("foreign.exe", other);
    const fs::path selfSigned = makeSigned("self.exe", untrusted);
    const fs::path tampered = makeSigned("tampered.exe", maker);
    qt::writeTextFile(tampered.string(), "MZ patched bytes");
    const fs::path unsigned_ = makeFile("plain.exe");
    const fs::path brokenSig = makeFile("broken.exe");
    // A signature that is present but unreadable must count as invalid, not as missing.
    qt::writeTextFile(platform::codesign::signatureFileFor(brokenSig).string(), "not a signature");

    // The last row reuses the correctly signed file, so its mismatch can only come from the name
    // comparison.
    struct Case {
        const char *what;
        fs::path file;
        std::u16string expected;
        int code;
    } cases[] = {
        {"signed by the maker", good, kTrustedSignerName, SignatureVerifier::Success},
        {"missing file", dir_ / "missing.exe", kTrustedSignerName, SignatureVerifier::FileNotFound},
        {"no signature, no catalog", unsigned_, kTrustedSignerName, SignatureVerifier::NoSignature},
        {"file changed after signing", tampered, kTrustedSignerName, SignatureVerifier::InvalidSignature},
        {"signer outside the trust bundle", selfSigned, kTrustedSignerName, SignatureVerifier::InvalidSignature},
        {"unreadable signature", brokenSig, kTrustedSignerName, SignatureVerifier::InvalidSignature},
        {"other publisher", foreign, kTrustedSignerName, SignatureVerifier::PublisherMismatch},
        {"name differs in case only", good, u"KELVORA Technology Co., Ltd.", SignatureVerifier::PublisherMismatch},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(SignatureVerifier::Verify(u16(c.file), c.expected), c.code) << c.what;
    }
}

TEST_F(SignatureVerifierTest, SignerNameComesOnlyFromAVerifiedSignature) {
    const qt::CodeSigningIdentity maker = qt::makeCodeSigningIdentity(kSigner);
    const fs::path good = makeSigned("good.exe", maker);
    std::u16string name;
    EXPECT_EQ(SignatureVerifier::GetEmbeddedSignerName(u16(good), name), SignatureVerifier::Success);
    EXPECT_EQ(name, kTrustedSignerName);

    // The signature names the maker, but the file no longer matches it.
    const fs::path tampered = makeSigned("tampered.exe", maker);
    qt::writeTextFile(tampered.string(), "changed");
    // Still holds the signer from the successful call; cleared so that the emptiness check below
    // shows the failing call wrote no name.
    name.clear();
    // The name lookup reports a stale signature as SystemError, while Verify gives
    // InvalidSignature for the same kind of file.
    EXPECT_EQ(SignatureVerifier::GetEmbeddedSignerName(u16(tampered), name), SignatureVerifier::SystemError);
    EXPECT_TRUE(name.empty());

    const fs::path plain = makeFile("plain.exe");
    EXPECT_EQ(SignatureVerifier::GetEmbeddedSignerName(u16(plain), name), SignatureVerifier::NoSignature);
}

TEST_F(SignatureVerifierTest, CatalogSignatureStandsInForAnEmbeddedOne) {
    const qt::CodeSigningIdentity maker = qt::makeCodeSigningIdentity(kSigner);
    const qt::CodeSigningIdentity other = qt::makeCodeSigningIdentity("Other Publisher Ltd.");
    // The two files need different bytes: with makeFile's default content their hashes would be
    // equal and each catalog would list both.
    const fs::path listed = makeFile("listed.exe", "listed bytes");
    const fs::path foreignListed = makeFile("foreign.exe", "foreign bytes");
    makeCatalog("maker.cat", {listed}, maker);
    makeCatalog("other.cat", {foreignListed}, other);

    // The embedded step alone finds nothing here, so the Success from Verify below has to come
    // from the catalog.
    EXPECT_EQ(SignatureVerifier::VerifyEmbeddedSignature(u16(listed)), SignatureVerifier::NoSignature);
    EXPECT_EQ(SignatureVerifier::VerifyCatalogSignature(u16(listed)), SignatureVerifier::Success);
    EXPECT_EQ(SignatureVerifier::Verify(u16(listed), kTrustedSignerName), SignatureVerifier::Success);
    std::u16string name;
    EXPECT_EQ(SignatureVerifier::GetCatalogSignerName(u16(listed), name), SignatureVerifier::Success);
    EXPECT_EQ(name, kTrustedSignerName);
    EXPECT_EQ(SignatureVerifier::Verify(u16(foreignListed), kTrustedSignerName), SignatureVerifier::PublisherMismatch);

    // A catalog whose own signature no longer matches it vouches for nothing.
    const fs::path catalog = platform::codesign::catalogFolder() / "maker.cat";
    // Appending keeps the file's own hash line intact, so the entry is still there and only the
    // catalog's signature breaks. The answer is therefore InvalidSignature, not NoSignature.
    std::ofstream(catalog, std::ios::app) << "00\r\n";
    EXPECT_EQ(SignatureVerifier::Verify(u16(listed), kTrustedSignerName), SignatureVerifier::InvalidSignature);
}

TEST_F(SignatureVerifierTest, EmbeddedCheckAnswersNoSignatureOnlyForAnUnsignedFile) {
    // Any trust status other than success or "no signature" is a signature
    // that did not verify, a file that cannot be read included.
    const fs::path missing = dir_ / "missing.exe";
    quillon::test::LogCapture log;
    // Seeded with a value unlike the trust status of 2, so the two log lines can be told apart.
    platform::setLastError(0x57);
    EXPECT_EQ(SignatureVerifier::VerifyEmbeddedSignature(u16(missing)), SignatureVerifier::InvalidSignature);
    // The second line carries the thread's last error, not the trust status again.
    EXPECT_NE(log.text().find("WinVerifyTrust status: 2\n"), std::string::npos) << log.text();
    // The log prints the code in hexadecimal without a prefix: 0x57 appears as 57, where decimal
    // would give 87.
    EXPECT_NE(log.text().find("WinVerifyTrust last error: 57\n"), std::string::npos) << log.text();

    EXPECT_EQ(SignatureVerifier::VerifyEmbeddedSignature(u16(makeFile("plain.exe"))), SignatureVerifier::NoSignature);
    // The whole check still reports the missing file first.
    EXPECT_EQ(SignatureVerifier::Verify(u16(missing), kTrustedSignerName), SignatureVerifier::FileNotFound);
}

// Plain integers are passed, so the numbering is pinned along with the wording.
TEST(SignatureVerifierText, FixedTexts) {
    EXPECT_EQ(SignatureVerifier::ResultText(0), u"验证通过");
    EXPECT_EQ(SignatureVerifier::ResultText(1), u"文件不存在");
    EXPECT_EQ(SignatureVerifier::ResultText(2), u"文件无签名");
    EXPECT_EQ(SignatureVerifier::ResultText(3), u"签名无效");
    EXPECT_EQ(SignatureVerifier::ResultText(4), u"发布者不匹配");
    EXPECT_EQ(SignatureVerifier::ResultText(5), u"系统错误");
    // Codes just outside 0 to 5, on either side, share one fallback text.
    EXPECT_EQ(SignatureVerifier::ResultText(6), u"未知错误");
    EXPECT_EQ(SignatureVerifier::ResultText(-1), u"未知错误");
}
