/*
 * Checks how the machine helpers derive identity and state from the registry and the environment:
 * GUID text, the hashed key, DWORD and flag reads, and remote session detection. The tests write
 * registry values through keys opened by a shared helper, then call the code that reads the same
 * places back. Expected digests are computed separately with OpenSSL. Steps inside a test build on
 * the registry state left by the steps before them, so their order matters.
 */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "biz_common/utils/machine_utils.h"
#include "platform/registry.h"
#include "support/log_capture.h"
#include "support/temp_sysroot.h"

using namespace platform::registry;

namespace {

// Each digest byte becomes two lower-case hex digits, zero-padded, so the 32 bytes give 64
// characters. A byte of 0x0a must come out as "0a", not "a".
std::string sha256Hex(const std::string &bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), digest);
    std::string hex;
    // Two digits plus the terminating NUL that snprintf writes.
    char two[3];
    for (unsigned char b : digest) {
        snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

// Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
// that returns one. A failed create is therefore reported, and the key is still handed back.
Key createKey(Hive hive, std::u16string_view path) {
    Key key;
    EXPECT_EQ(Key::create(hive, path, key), kSuccess);
    return key;
}

} // namespace

TEST(MachineIds, GuidTextsAreFreshAndInTheHostsForm) {
    const std::u16string a = createGuidString();
    // 32 hex digits and four hyphens make 36 characters, so the text carries no braces.
    EXPECT_EQ(a.size(), 36u);
    EXPECT_NE(a, createGuidString());
    EXPECT_EQ(a[8], u'-');
}

TEST(MachineIds, SteadyKeyIsSha256OfTextThenMachineGuid) {
    Key crypto = createKey(Hive::LocalMachine, u"SOFTWARE\\Microsoft\\Cryptography");
    ASSERT_EQ(crypto.setString(u"MachineGuid", u"0b5f3c1e-aaaa-bbbb-cccc-0123456789ab"), kSuccess);
    EXPECT_EQ(getMachineGuid(), "0b5f3c1e-aaaa-bbbb-cccc-0123456789ab");
    // The text comes first and the GUID follows with no separator, so both belong to one hashed
    // string.
    EXPECT_EQ(get_steady_key("clipboard"), sha256Hex("clipboard0b5f3c1e-aaaa-bbbb-cccc-0123456789ab"));
    EXPECT_EQ(get_steady_key(""), sha256Hex("0b5f3c1e-aaaa-bbbb-cccc-0123456789ab"));
    EXPECT_EQ(get_steady_key("x"), get_steady_key("x"));

    // A changed registry value must show up in the next key, so the GUID may not be remembered
    // from the calls above.
    ASSERT_EQ(crypto.setString(u"MachineGuid", u"another-machine"), kSuccess);
    const std::string other = get_steady_key("clipboard");
    EXPECT_NE(other, sha256Hex("clipboard0b5f3c1e-aaaa-bbbb-cccc-0123456789ab"));
    EXPECT_EQ(other.size(), 64u);
    EXPECT_EQ(other.find_first_not_of("0123456789abcdef"), std::string::npos);

    // With the value gone but its key still there, the fallback GUID is used, and a key can still
    // be derived from it.
    ASSERT_EQ(crypto.deleteValue(u"MachineGuid"), kSuccess);
    EXPECT_EQ(getMachineGuid(), kFallbackMachineGuid);
    EXPECT_EQ(get_steady_key("k"), sha256Hex(std::string("k") + kFallbackMachineGuid));
}

TEST(MachineIds, MachineGuidOfAFreshHostIsTheMachineId) {
    // A host may yield no machine ID. The expectation then switches to the fallback, so the test
    // holds on both kinds of host.
    const std::string fromId = machineGuidFromMachineId();
    EXPECT_EQ(getMachineGuid(), fromId.empty() ? std::string(kFallbackMachineGuid) : fromId);
}

TEST(RegistryReads, DwordReadsFailWithTheirReasons) {
    Key key = createKey(Hive::CurrentUser, u"Software\\Kelvora\\QuillonLite\\Common");
    ASSERT_EQ(key.setDword(u"file_transfer_test", 5), kSuccess);
    // Sizes count UTF-16 units with the terminator: (3 + 1) * 2 = 8 here and (1 + 1) * 2 = 4 for
    // the next value.
    ASSERT_EQ(key.setString(u"long", u"abc"), kSuccess); // 8 bytes: more than a DWORD
    ASSERT_EQ(key.setString(u"short", u"a"), kSuccess);  // 4 bytes: fits, wrong type
    quillon::test::LogCapture log;
    uint32_t value = 77;
    // The value was stored in lower case and is read in upper case: names match without regard to
    // case.
    EXPECT_TRUE(biz_common::utils::readDwordFromRegistry(Hive::CurrentUser, u"Software\\Kelvora\\QuillonLite\\Common",
                                                         u"FILE_TRANSFER_TEST", value));
    EXPECT_EQ(value, 5u);
    // Set once for all the failing reads below. The last check of the test proves that none of
    // them wrote to it.
    value = 77;
    EXPECT_FALSE(biz_common::utils::readDwordFromRegistry(Hive::CurrentUser, u"Software\\Kelvora\\QuillonLite\\Common",
                                                          u"long", value));
    EXPECT_TRUE(log.has("error", "RegQueryValueEx failed, error:234"));
    EXPECT_FALSE(biz_common::utils::readDwordFromRegistry(Hive::CurrentUser, u"Software\\Kelvora\\QuillonLite\\Common",
                                                          u"short", value));
    EXPECT_TRUE(log.has("error", "data type not dword"));
    EXPECT_FALSE(biz_common::utils::readDwordFromRegistry(Hive::CurrentUser, u"Software\\Missing", u"x", value));
    EXPECT_TRUE(log.has("error", "RegOpenKeyEx failed, error:2"));
    // A missing key and a missing value share the same error number, so only the call named in the
    // message tells them apart.
    EXPECT_FALSE(biz_common::utils::readDwordFromRegistry(Hive::CurrentUser, u"Software\\Kelvora\\QuillonLite\\Common",
                                                          u"absent", value));
    EXPECT_TRUE(log.has("error", "RegQueryValueEx failed, error:2"));
    EXPECT_EQ(value, 77u);
}

TEST(RegistryReads, ReportTestEnvOnlyForTheExactText) {
    EXPECT_FALSE(readReportTestEnv()); // no key
    Key key = createKey(Hive::LocalMachine, u"SOFTWARE\\Kelvora\\QuillonLiteSetup");
    // Case, a trailing blank and the value type each decide: the right text stored as
    // REG_EXPAND_SZ is still refused.
    const struct {
        std::u16string text;
        uint32_t type;
        bool expected;
    } cases[] = {{u"true", REG_SZ, true},         {u"TRUE", REG_SZ, false},  {u"true ", REG_SZ, false},
                 {u"true", REG_EXPAND_SZ, false}, {u"false", REG_SZ, false}, {u"", REG_SZ, false}};
    for (const auto &c : cases) {
        ASSERT_EQ(key.setString(u"report_test_env", c.text, c.type), kSuccess);
        EXPECT_EQ(readReportTestEnv(), c.expected);
    }
    ASSERT_EQ(key.setDword(u"report_test_env", 1), kSuccess);
    EXPECT_FALSE(readReportTestEnv());

    // The cached answer is read once per process and then kept.
    ASSERT_EQ(key.setString(u"report_test_env", u"true"), kSuccess);
    // Something else in this process may have asked earlier, so the first answer is not assumed.
    // The next write stores a text that contradicts it, whichever it was.
    const bool first = isReportTestEnv();
    ASSERT_EQ(key.setString(u"report_test_env", first ? u"no" : u"true"), kSuccess);
    EXPECT_EQ(isReportTestEnv(), first);
}

TEST(RemoteSession, SshOrADifferentConsoleSession) {
    const char *ssh = std::getenv("SSH_CONNECTION");
    // Copied into a string because the pointer from getenv may not survive the unsetenv and setenv
    // calls below.
    const std::string saved = ssh ? ssh : "";
    // The test itself may run over SSH, which would make each answer true before the registry is
    // even considered.
    for (const char *var : {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY"}) {
        unsetenv(var);
    }
    EXPECT_FALSE(isRemoteSession()); // no key
    Key key = createKey(Hive::LocalMachine, u"SYSTEM\\CurrentControlSet\\Control\\Terminal Server");
    EXPECT_FALSE(isRemoteSession()); // no value
    ASSERT_EQ(key.setDword(u"GlassSessionId", 1), kSuccess);
    EXPECT_FALSE(isRemoteSession());
    ASSERT_EQ(key.setDword(u"GlassSessionId", 2), kSuccess);
    EXPECT_TRUE(isRemoteSession());
    // Back to the value that counted as local, so that only the environment variable can turn the
    // answer to true.
    ASSERT_EQ(key.setDword(u"GlassSessionId", 1), kSuccess);
    setenv("SSH_CONNECTION", "1.2.3.4 1 5.6.7.8 22", 1);
    EXPECT_TRUE(isRemoteSession());
    if (saved.empty()) {
        unsetenv("SSH_CONNECTION");
    } else {
        setenv("SSH_CONNECTION", saved.c_str(), 1);
    }
}
