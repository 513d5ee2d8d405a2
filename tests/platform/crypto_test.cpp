/*
 * Tests key derivation, HMAC and random bytes, the protection of secrets under a per-user key
 * file, and exact file access. The crypto results are compared as hex text with published vectors,
 * then a fake provider makes one call fail. The protection test works on real files: it protects a
 * secret, damages the blob, and then removes the key file to stand for another user. The file test
 * depends on its order, since reads and truncation work from the current position.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <sys/stat.h>

#include "platform/cng.h"
#include "platform/dpapi.h"
#include "platform/locked_file.h"
#include "support/fake_cng.h"
#include "support/temp_sysroot.h"

namespace {

// Puts the high nibble first, in lower case: the byte 0xAF gives "af".
std::string hex(const uint8_t *data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::vector<uint8_t> bytes(const std::string &text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

} // namespace

TEST(Cng, KnownVectorsAndFailingProvider) {
    const auto password = bytes("password");
    const auto salt = bytes("salt");
    uint8_t derived[32];
    ASSERT_EQ(platform::cngProvider().deriveKeyPbkdf2(password.data(), password.size(), salt.data(), salt.size(), 1,
                                                      derived, sizeof(derived)),
              platform::kStatusSuccess);
    EXPECT_EQ(hex(derived, 32), "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
    // Zero iterations must come back as a failing status, not as a derived key.
    EXPECT_FALSE(platform::ntSuccess(platform::cngProvider().deriveKeyPbkdf2(
        password.data(), password.size(), salt.data(), salt.size(), 0, derived, sizeof(derived))));

    const auto key = bytes("Jefe");
    const auto data = bytes("what do ya want for nothing?");
    uint8_t mac[32];
    ASSERT_EQ(platform::cngProvider().hmacSha256(key.data(), key.size(), data.data(), data.size(), mac),
              platform::kStatusSuccess);
    EXPECT_EQ(hex(mac, 32), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

    uint8_t a[16] = {}, b[16] = {};
    ASSERT_EQ(platform::cngProvider().genRandom(a, sizeof(a)), platform::kStatusSuccess);
    ASSERT_EQ(platform::cngProvider().genRandom(b, sizeof(b)), platform::kStatusSuccess);
    // Two honest 16-byte draws match with a chance of 1 in 2^128, so a match means the source
    // repeats itself.
    EXPECT_NE(hex(a, 16), hex(b, 16));

    quillon::test::FakeCng fake;
    fake.failRandom = true;
    // Constructing the fake is enough for cngProvider() to answer through it. Only the random call
    // is told to fail, so the HMAC below must still succeed.
    EXPECT_FALSE(platform::ntSuccess(platform::cngProvider().genRandom(a, sizeof(a))));
    EXPECT_EQ(platform::cngProvider().hmacSha256(key.data(), key.size(), data.data(), data.size(), mac),
              platform::kStatusSuccess);
}

TEST(Dpapi, RoundTripUnderTheUsersKeyOnly) {
    const auto secret = bytes("thirty-two bytes of mac key data");
    std::vector<uint8_t> blob;
    ASSERT_TRUE(platform::cryptProtectData(secret, u"PINLOCK-MAC", blob));
    // The struct keyword is needed because the function stat hides the type of the same name.
    struct stat st {};
    ASSERT_EQ(::stat(platform::dpapiKeyFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::vector<uint8_t> out;
    ASSERT_TRUE(platform::cryptUnprotectData(blob, out));
    EXPECT_EQ(out, secret);

    // Damage anywhere (description, IV, tag, cipher text) is refused.
    for (size_t i = 0; i < blob.size(); i += 7) {
        std::vector<uint8_t> bad = blob;
        // One flipped bit is the smallest damage there is; the loop tries it on every seventh
        // byte.
        bad[i] ^= 0x01;
        EXPECT_FALSE(platform::cryptUnprotectData(bad, out)) << "byte " << i;
    }
    EXPECT_FALSE(platform::cryptUnprotectData(std::vector<uint8_t>(blob.begin(), blob.begin() + 20), out));

    // Another user's key (a new key file) cannot open the blob.
    std::filesystem::remove(platform::dpapiKeyFile());
    std::vector<uint8_t> other;
    // The key file is gone, so this call has to make a new key; blob and other are now under
    // different keys.
    ASSERT_TRUE(platform::cryptProtectData(secret, u"x", other));
    EXPECT_FALSE(platform::cryptUnprotectData(blob, out));
    EXPECT_TRUE(platform::cryptUnprotectData(other, out));
}

TEST(LockedFile, ExactReadsWritesAndSize) {
    const auto path = quillon::test::makeTempDir("locked") / "f.dat";
    {
        // With false a missing file is not created; the same path with true below creates it.
        platform::LockedFile missing(path, false);
        EXPECT_FALSE(missing.valid());
        uint8_t b = 0;
        EXPECT_THROW(missing.read(&b, 1), std::runtime_error);
    }
    platform::LockedFile file(path, true);
    ASSERT_TRUE(file.valid());
    file.write("abcdef", 6);
    uint64_t size = 0;
    ASSERT_TRUE(file.size(size));
    EXPECT_EQ(size, 6u);
    ASSERT_TRUE(file.seek(2));
    char buf[4] = {};
    file.read(buf, 4);
    EXPECT_EQ(std::string(buf, 4), "cdef");
    try {
        // The read above ended at offset 2 + 4 = 6, the end of the file, so even one more byte has
        // to throw.
        file.read(buf, 1);
        FAIL() << "read past the end";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "ReadFile failed");
    }
    ASSERT_TRUE(file.seek(3));
    // Cuts at the current position, so the seek to 3 decides the new size: 6 bytes become 3.
    file.truncate();
    EXPECT_TRUE(file.flush());
    ASSERT_TRUE(file.size(size));
    EXPECT_EQ(size, 3u);
}
