#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "modules/coreapp/control/model/safe_lock/pin_manager.h"
#include "platform/dpapi.h"
#include "support/fake_cng.h"
#include "support/log_capture.h"
#include "support/temp_sysroot.h"

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A manager with user "u1" loaded and PIN "1234" set.
class PinTest : public ::testing::Test {
protected:
    void SetUp() override {
        pins.on_login_result("u1", true);
        path = PinManager::recordPath("u1");
        ASSERT_FALSE(path.empty());
        ASSERT_FALSE(pins.hasPin());
        pins.set_pin(u"1234");
        ASSERT_TRUE(pins.hasPin());
        record = readFile(path);
    }

    // Rewrites the record file and loads it again.
    void replaceRecord(const std::string &bytes) {
        writeFile(path, bytes);
        pins.load(path);
    }

    uint32_t blobSize() const {
        const auto *p = reinterpret_cast<const uint8_t *>(record.data() + 62);
        return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
    }

    PinManager pins;
    fs::path path;
    std::string record;
};

} // namespace

TEST_F(PinTest, RecordLayoutAndVerification) {
    EXPECT_EQ(record.size(), PinManager::kMinRecordSize + blobSize());
    EXPECT_EQ(record.substr(0, 8), std::string("PINLOCK\0", 8));
    EXPECT_EQ(record[8], 1);
    EXPECT_EQ(static_cast<uint8_t>(record[10]) | (static_cast<uint8_t>(record[11]) << 8) |
                  (static_cast<uint8_t>(record[12]) << 16),
              100000);
    EXPECT_EQ(path.parent_path().filename(), "pin");
    EXPECT_EQ(path.filename(), "u1.dat");

    EXPECT_TRUE(pins.verify_pin(u"1234"));
    EXPECT_FALSE(pins.verify_pin(u"1235"));
    EXPECT_FALSE(pins.verify_pin(u""));
}

TEST_F(PinTest, AnyChangedByteBeforeTheMacIsRefused) {
    quillon::test::FakeCng cng;
    const size_t macStart = record.size() - PinManager::kMacSize;
    for (size_t i = 0; i < macStart; ++i) {
        std::string bad = record;
        bad[i] = static_cast<char>(bad[i] ^ 0x20);
        replaceRecord(bad);
        EXPECT_FALSE(pins.verify_pin(u"1234")) << "byte " << i;
    }
    // A MAC mismatch stops before the expensive hash.
    EXPECT_EQ(cng.pbkdf2Calls, 0);
    replaceRecord(record);
    EXPECT_TRUE(pins.verify_pin(u"1234"));
}

TEST_F(PinTest, DamagedFilesAnswerFalseWithTheirLogLine) {
    std::string longBlob = record;
    longBlob[62] = '\xff';
    longBlob[63] = '\xff';
    longBlob[64] = '\xff';
    longBlob[65] = '\x7f';
    const struct {
        const char *what;
        std::string bytes;
        bool hasPin;
        const char *line;
    } cases[] = {
        {"97 bytes", record.substr(0, 97), false, "Exception: "},
        {"98 bytes", record.substr(0, 98), true, "Exception: "},
        {"truncated record", record.substr(0, record.size() - 1), true, "Exception: "},
        {"blob length beyond the file", longBlob, true, "Exception: key blob length exceeds the file"},
    };
    for (const auto &c : cases) {
        replaceRecord(c.bytes);
        EXPECT_EQ(pins.hasPin(), c.hasPin) << c.what;
        quillon::test::LogCapture log;
        EXPECT_FALSE(pins.verify_pin(u"1234")) << c.what;
        EXPECT_TRUE(log.has("error", c.line)) << c.what << "\n" << log.text();
    }
}

TEST_F(PinTest, RecordOfAnotherUsersKeyCannotBeChecked) {
    fs::remove(platform::dpapiKeyFile());
    quillon::test::LogCapture log;
    EXPECT_FALSE(pins.verify_pin(u"1234"));
    EXPECT_TRUE(log.has("error", "Exception: CryptUnprotectData failed"));
}

TEST_F(PinTest, FailedSetKeepsTheOldRecordWhole) {
    const struct {
        const char *what;
        bool random, pbkdf2, hmac;
        const char *line;
    } cases[] = {
        {"random", true, false, false, "Exception: BCryptGenRandom failed"},
        {"pbkdf2", false, true, false, "Exception: BCryptDeriveKeyPBKDF2 failed"},
        {"hmac", false, false, true, "Exception: BCryptFinishHash failed"},
    };
    for (const auto &c : cases) {
        quillon::test::FakeCng cng;
        cng.failRandom = c.random;
        cng.failPbkdf2 = c.pbkdf2;
        cng.failHmac = c.hmac;
        quillon::test::LogCapture log;
        pins.set_pin(u"9999");
        EXPECT_TRUE(log.has("error", c.line)) << c.what;
        EXPECT_EQ(readFile(path), record) << c.what;
    }
    EXPECT_TRUE(pins.verify_pin(u"1234"));
}

TEST(PinManager, LoginResultsLoadAndUnload) {
    PinManager pins;
    quillon::test::LogCapture log;
    pins.set_pin(u"1");
    EXPECT_TRUE(log.has("error", "path is empty"));
    EXPECT_FALSE(pins.verify_pin(u"1"));
    EXPECT_TRUE(log.has("error", "not loaded"));

    // A user without a record: nothing open.
    pins.on_login_result("u2", true);
    EXPECT_TRUE(log.has("info", "has_logined:1"));
    EXPECT_FALSE(pins.isLoaded());
    EXPECT_FALSE(pins.hasPin());
    pins.set_pin(u"42");
    EXPECT_TRUE(pins.isLoaded());
    EXPECT_TRUE(pins.verify_pin(u"42"));

    pins.on_login_result("u2", false);
    EXPECT_FALSE(pins.isLoaded());

    // A user id that is not a plain file name never becomes a path.
    for (const char *unsafe : {"../u2", "a/b", "..", "CON", "x:y"}) {
        pins.on_login_result("u2", true);
        ASSERT_TRUE(pins.isLoaded());
        log.clear();
        pins.on_login_result(unsafe, true);
        EXPECT_FALSE(pins.isLoaded()) << unsafe;
        EXPECT_TRUE(log.has("error", "user id is not a safe file name")) << unsafe;
        EXPECT_TRUE(PinManager::recordPath(unsafe).empty()) << unsafe;
    }
    pins.on_login_result("u2", true);
    pins.on_logout();
    EXPECT_FALSE(pins.isLoaded());
}
