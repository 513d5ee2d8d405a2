#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include "modules/coreapp/control/model/safe_lock/pin_manager.h"
#include "platform/dpapi.h"
#include "support/fake_cng.h"
#include "support/log_capture.h"
#include "support/mount_namespace.h"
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

    // What someone holding a copy of the record computes for a guess: PBKDF2
    // over the guess with the record's salt and iteration count.
    std::string offlineGuess(const std::string &bytes, const char *guess) const {
        std::string utf16le;
        for (const char *c = guess; *c; ++c) {
            utf16le += *c;
            utf16le += '\0';
        }
        const auto *p = reinterpret_cast<const uint8_t *>(bytes.data());
        const int iterations = p[10] | (p[11] << 8) | (p[12] << 16) | (p[13] << 24);
        unsigned char out[32];
        EXPECT_EQ(PKCS5_PBKDF2_HMAC(utf16le.data(), static_cast<int>(utf16le.size()), p + 14, 16, iterations,
                                    EVP_sha256(), sizeof out, out),
                  1);
        return std::string(reinterpret_cast<char *>(out), sizeof out);
    }

    // A record as an older build wrote it: version 1, the PBKDF2 output in the clear.
    std::string olderRecord(const char *pin) const {
        std::vector<uint8_t> macKey(32, 0x5a);
        std::vector<uint8_t> blob;
        EXPECT_TRUE(platform::cryptProtectData(macKey, u"PINLOCK-MAC", blob));
        std::string old = record.substr(0, 62);
        old[8] = 1;
        old.replace(30, 32, offlineGuess(old, pin));
        for (int i = 0; i < 4; ++i) {
            old += static_cast<char>(blob.size() >> (8 * i));
        }
        old.append(blob.begin(), blob.end());
        unsigned char tag[32];
        unsigned int tagSize = 0;
        HMAC(EVP_sha256(), macKey.data(), static_cast<int>(macKey.size()),
             reinterpret_cast<const uint8_t *>(old.data()), old.size(), tag, &tagSize);
        old.append(reinterpret_cast<char *>(tag), tagSize);
        return old;
    }

    PinManager pins;
    fs::path path;
    std::string record;
};

} // namespace

TEST_F(PinTest, RecordLayoutAndVerification) {
    EXPECT_EQ(record.size(), PinManager::kMinRecordSize + blobSize());
    EXPECT_EQ(record.substr(0, 8), std::string("PINLOCK\0", 8));
    EXPECT_EQ(record[8], 2);
    EXPECT_EQ(static_cast<uint8_t>(record[10]) | (static_cast<uint8_t>(record[11]) << 8) |
                  (static_cast<uint8_t>(record[12]) << 16),
              100000);
    EXPECT_EQ(path.parent_path().filename(), "pin");
    EXPECT_EQ(path.filename(), "u1.dat");

    EXPECT_TRUE(pins.verify_pin(u"1234"));
    EXPECT_FALSE(pins.verify_pin(u"1235"));
    EXPECT_FALSE(pins.verify_pin(u""));
}

// Whoever copies the record cannot test guesses against it: its hash is kept
// under the key only this user can unprotect. The folder is the user's alone
// and the record 0600, whatever the umask and whatever mode an older build
// left the folder with.
TEST_F(PinTest, RecordAloneGivesNothingAndOthersCannotReadIt) {
    EXPECT_NE(record.substr(30, 32), offlineGuess(record, "1234"));
    EXPECT_TRUE(pins.verify_pin(u"1234"));

    const mode_t old = ::umask(0);
    fs::permissions(path.parent_path(), fs::perms::all); // as an older build under umask 0 left it
    pins.on_login_result("u1", true);
    pins.set_pin(u"0420");
    ::umask(old);
    EXPECT_EQ(fs::status(path.parent_path()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_NE(readFile(path).substr(30, 32), offlineGuess(readFile(path), "0420"));
    EXPECT_TRUE(pins.verify_pin(u"0420"));
}

// Another local user cannot even read the record, although every folder
// above the pin folder lets others in (a named sysroot made under umask 022).
TEST_F(PinTest, AnotherLocalUserCannotReadTheRecord) {
    constexpr uid_t kOther = 65534;
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another local user";
    }
    for (fs::path up = path.parent_path().parent_path();; up = up.parent_path()) {
        fs::permissions(up, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
        if (up == quillon::test::currentSysroot()) {
            break;
        }
    }
    const mode_t old = ::umask(022);
    pins.set_pin(u"0420");
    ::umask(old);
    EXPECT_EXIT(
        {
            if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) {
                std::_Exit(2);
            }
            std::ifstream in(path, std::ios::binary);
            std::_Exit(in.is_open() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A record an older build wrote (its hash in the clear, version 1) still
// opens with its PIN, and the first success writes it again under the key.
TEST_F(PinTest, OlderRecordStillOpensAndIsThenKeptUnderTheKey) {
    const std::string old = olderRecord("2468");
    replaceRecord(old);

    EXPECT_FALSE(pins.verify_pin(u"1234"));
    EXPECT_EQ(readFile(path), old) << "a failed check changes nothing";
    EXPECT_TRUE(pins.verify_pin(u"2468"));
    const std::string upgraded = readFile(path);
    EXPECT_EQ(upgraded[8], 2);
    EXPECT_NE(upgraded.substr(30, 32), offlineGuess(upgraded, "2468"));
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(pins.verify_pin(u"2468"));
    EXPECT_FALSE(pins.verify_pin(u"1234"));
}

// The upgrade of an older record makes its new record after the check: a PIN
// another process sets in between is the one that stays, and the upgrade
// leaves it alone.
TEST_F(PinTest, UpgradeNeverUndoesAPinSetMeanwhile) {
    replaceRecord(olderRecord("2468"));
    PinManager other;
    other.on_login_result("u1", true);
    // The upgrade's first random bytes come after it has read the record: the
    // other process sets its PIN right then.
    struct SetPinDuringUpgrade : quillon::test::FakeCng {
        PinManager *other = nullptr;
        platform::NtStatus genRandom(uint8_t *out, size_t size) override {
            if (PinManager *setter = std::exchange(other, nullptr)) {
                setter->set_pin(u"5678");
            }
            return FakeCng::genRandom(out, size);
        }
    } cng;
    cng.other = &other;
    quillon::test::LogCapture log;
    EXPECT_TRUE(pins.verify_pin(u"2468"));
    EXPECT_EQ(cng.other, nullptr) << "the upgrade made no new record";
    EXPECT_TRUE(log.has("info", "left as it is")) << log.text();
    EXPECT_TRUE(pins.verify_pin(u"5678"));
    EXPECT_FALSE(pins.verify_pin(u"2468"));
    EXPECT_TRUE(other.verify_pin(u"5678"));
}

// Another process of this user that changes or removes the record is heard
// at the next check: the old PIN does not keep opening a running instance.
TEST_F(PinTest, ChangeOrRemovalByAnotherProcessCountsAtOnce) {
    PinManager other;
    other.on_login_result("u1", true);
    ASSERT_TRUE(pins.verify_pin(u"1234"));
    other.set_pin(u"5678");
    EXPECT_FALSE(pins.verify_pin(u"1234"));
    EXPECT_TRUE(pins.verify_pin(u"5678"));

    fs::remove(path);
    quillon::test::LogCapture log;
    EXPECT_FALSE(pins.verify_pin(u"5678"));
    EXPECT_TRUE(log.has("error", "not loaded"));
    EXPECT_FALSE(pins.hasPin());
}

// A key blob is about a hundred bytes: a length above 64 KiB is refused
// before anything of it is read, even when a sparse file holds that much.
TEST_F(PinTest, KeyBlobLengthAboveTheBoundIsRefusedUnread) {
    const struct {
        uint32_t length;
        const char *line;
    } cases[] = {
        {64 * 1024, "Exception: CryptUnprotectData failed"},
        {64 * 1024 + 1, "Exception: key blob length exceeds 65536 bytes"},
        {16u << 20, "Exception: key blob length exceeds 65536 bytes"},
    };
    for (const auto &c : cases) {
        std::string crafted = record.substr(0, 62);
        for (int i = 0; i < 4; ++i) {
            crafted += static_cast<char>(c.length >> (8 * i));
        }
        writeFile(path, crafted);
        fs::resize_file(path, PinManager::kMinRecordSize + c.length);
        pins.load(path);
        quillon::test::LogCapture log;
        EXPECT_FALSE(pins.verify_pin(u"1234")) << c.length;
        EXPECT_TRUE(log.has("error", c.line)) << c.length << "\n" << log.text();
    }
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

// A home mounted read-only: the record there is read, its PIN exists and
// opens, and setting another fails with the reason in the log while the old
// record stays whole. An older record still opens; only its upgrade waits.
TEST_F(PinTest, ARecordThatCanOnlyBeReadStillHoldsItsPin) {
    const struct {
        const char *what;
        std::string bytes;
        const char16_t *pin;
    } cases[] = {
        {"current record", record, u"1234"},
        {"older record", olderRecord("2468"), u"2468"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(path, c.bytes);
        struct {
            bool has = false, loaded = false, opens = false, othersOpen = true, setRefused = false, stillOpens = false;
            bool runningHas = false, runningOpens = false;
            std::string log;
        } seen;
        std::string why;
        const bool ran = quillon::test::whileReadOnly(
            path.parent_path(),
            [&] {
                quillon::test::LogCapture log;
                // A program started on the read-only home, and one that ran before.
                PinManager started;
                started.on_login_result("u1", true);
                seen.has = started.hasPin();
                seen.loaded = started.isLoaded();
                seen.opens = started.verify_pin(c.pin);
                seen.othersOpen = started.verify_pin(u"1235");
                log.clear();
                started.set_pin(u"9999");
                seen.setRefused = log.has("error", "failed to create pin file: cannot lock it for writing: "
                                                   "Read-only file system");
                seen.stillOpens = started.verify_pin(c.pin) && !started.verify_pin(u"9999");
                seen.runningHas = pins.hasPin();
                seen.runningOpens = pins.verify_pin(c.pin);
                seen.log = log.text();
            },
            &why);
        if (!ran) {
            GTEST_SKIP() << why;
        }
        EXPECT_TRUE(seen.has);
        EXPECT_TRUE(seen.loaded);
        EXPECT_TRUE(seen.opens);
        EXPECT_FALSE(seen.othersOpen);
        EXPECT_TRUE(seen.setRefused) << seen.log;
        EXPECT_TRUE(seen.stillOpens);
        EXPECT_TRUE(seen.runningHas);
        EXPECT_TRUE(seen.runningOpens);
        EXPECT_EQ(readFile(path), c.bytes);
    }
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
