/*
 * Exercises a registry kept in files, one JSON document for a hive, through two interfaces: the
 * Key class with its status codes, and RegistrySettings, which offers the same store in the manner
 * of QSettings. Most tests write through one handle and read through another call or handle, so
 * that the store is checked and not just the object. Others delete keys under open handles, let
 * two processes write at once, or put a damaged file in place of the hive. Names are compared
 * without regard to case throughout.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include <spawn.h>
#include <sys/wait.h>

#include "platform/registry.h"
#include "platform/registry_settings.h"
#include "platform/text.h"
#include "support/temp_sysroot.h"

using namespace platform::registry;

extern char **environ;

namespace {

// Opens the key if it exists and creates it otherwise. A failure is recorded, but the test goes on
// with whatever the key then holds, because ASSERT cannot be used in a function that returns a
// value.
Key createKey(Hive hive, std::u16string_view path) {
    Key key;
    EXPECT_EQ(Key::create(hive, path, key), kSuccess);
    return key;
}

} // namespace

TEST(Registry, RoundTripsEveryValueType) {
    Key key = createKey(Hive::CurrentUser, u"Software\\Maker\\Product");
    ASSERT_EQ(key.setString(u"sz", u"text \u4e2d"), kSuccess);
    ASSERT_EQ(key.setString(u"expand", u"%TEMP%\\x", REG_EXPAND_SZ), kSuccess);
    // The first number lies above the signed 32-bit range, and the second has more significant
    // bits than a double can hold. Either would come back changed if it passed through the wrong
    // number type.
    ASSERT_EQ(key.setDword(u"dword", 0xfffffffeu), kSuccess);
    ASSERT_EQ(key.setQword(u"qword", 0x1122334455667788ull), kSuccess);
    ASSERT_EQ(key.setBinary(u"bin", {0, 1, 0xff}), kSuccess);
    ASSERT_EQ(key.setMultiString(u"multi", {u"a", u"bc"}), kSuccess);
    ASSERT_EQ(key.setValue(u"", REG_SZ, nullptr, 0), kSuccess); // the key's default value, empty

    Key again;
    // A second handle, opened with other capitals and for reading only, so that the values come
    // from the store and the names have to match without regard to case.
    ASSERT_EQ(Key::open(Hive::CurrentUser, u"software\\MAKER\\product", Access::Read, again), kSuccess);
    std::u16string text;
    uint32_t type = 0;
    EXPECT_EQ(again.getString(u"SZ", text, &type), kSuccess);
    EXPECT_EQ(text, u"text \u4e2d");
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(again.getString(u"expand", text, &type), kSuccess);
    // The variable is handed back as written: expanding it is left to the caller, who can tell by
    // the type.
    EXPECT_EQ(text, u"%TEMP%\\x");
    EXPECT_EQ(type, REG_EXPAND_SZ);
    uint32_t dword = 0;
    EXPECT_EQ(again.getDword(u"dword", dword), kSuccess);
    EXPECT_EQ(dword, 0xfffffffeu);
    uint64_t qword = 0;
    EXPECT_EQ(again.getQword(u"qword", qword), kSuccess);
    EXPECT_EQ(qword, 0x1122334455667788ull);
    std::vector<uint8_t> bin;
    EXPECT_EQ(again.getBinary(u"bin", bin), kSuccess);
    EXPECT_EQ(bin, (std::vector<uint8_t>{0, 1, 0xff}));
    std::vector<std::u16string> multi;
    EXPECT_EQ(again.getMultiString(u"multi", multi), kSuccess);
    EXPECT_EQ(multi, (std::vector<std::u16string>{u"a", u"bc"}));
    uint32_t size = 99;
    // A null buffer asks for the type and size only. The size starts at 99, so 0 must have been
    // stored by the call.
    EXPECT_EQ(again.queryValue(u"", &type, nullptr, &size), kSuccess);
    EXPECT_EQ(size, 0u);

    // A wrong type is not read as another one.
    EXPECT_NE(again.getDword(u"sz", dword), kSuccess);
    EXPECT_NE(again.getString(u"dword", text), kSuccess);
    // A key opened for reading refuses writes.
    EXPECT_EQ(again.setDword(u"dword", 1), kAccessDenied);
}

TEST(Registry, QueryReportsNotFoundAndMoreDataAsTheHostDoes) {
    Key key = createKey(Hive::LocalMachine, u"SOFTWARE\\Test");
    ASSERT_EQ(key.setString(u"name", u"abcdef"), kSuccess); // 14 bytes with the terminator

    uint32_t type = 0;
    // The size is the buffer's capacity on the way in and the value's length in bytes on the way
    // out, so it has to be set again before each call. Four bytes are too few for (6 + 1) * 2 =
    // 14, and the call then reports the length needed along with the type.
    uint32_t size = 4;
    char buffer[64] = {};
    EXPECT_EQ(key.queryValue(u"name", &type, buffer, &size), kMoreData);
    EXPECT_EQ(size, 14u);
    EXPECT_EQ(type, REG_SZ);
    size = sizeof buffer;
    EXPECT_EQ(key.queryValue(u"name", &type, buffer, &size), kSuccess);
    EXPECT_EQ(size, 14u);
    size = sizeof buffer;
    EXPECT_EQ(key.queryValueNarrow(u"name", &type, buffer, &size), kSuccess);
    // The narrow form takes one byte for each of these six characters plus the terminator.
    EXPECT_EQ(size, 7u);
    EXPECT_STREQ(buffer, "abcdef");

    EXPECT_EQ(key.queryValue(u"missing", &type, buffer, &size), kNotFound);
    Key missing;
    EXPECT_EQ(Key::open(Hive::LocalMachine, u"SOFTWARE\\Nothing", Access::Read, missing), kNotFound);
    // A failed open must leave the handle invalid, so that it cannot be mistaken for an open key.
    EXPECT_FALSE(missing.valid());
    EXPECT_EQ(key.deleteValue(u"missing"), kNotFound);
}

TEST(Registry, EnumeratesInCreationOrderKeepingTheFirstSpelling) {
    Key key = createKey(Hive::CurrentUser, u"Software\\Order");
    // The names are in neither alphabetical nor reverse order, so a store that sorted them would
    // be noticed.
    for (const char16_t *name : {u"zeta", u"Alpha", u"mid"}) {
        ASSERT_EQ(key.setDword(name, 1), kSuccess);
        Key sub;
        ASSERT_EQ(Key::create(Hive::CurrentUser, std::u16string(u"Software\\Order\\") + name, sub), kSuccess);
    }
    ASSERT_EQ(key.setDword(u"ALPHA", 2), kSuccess); // same value, first spelling kept
    // Starts as true so that the false expected for an existing key must have been written by the
    // call.
    bool created = true;
    Key sub;
    ASSERT_EQ(Key::create(Hive::CurrentUser, u"SOFTWARE\\order\\ZETA", sub, &created), kSuccess);
    EXPECT_FALSE(created);

    std::vector<std::u16string> values, keys;
    std::u16string name;
    // The walk has no count to go by: it asks for the next index until the status is no longer
    // success. With three entries, index 3 is the first to fail.
    for (uint32_t i = 0; key.enumValue(i, name) == kSuccess; ++i) {
        values.push_back(name);
    }
    for (uint32_t i = 0; key.enumKey(i, name) == kSuccess; ++i) {
        keys.push_back(name);
    }
    const std::vector<std::u16string> expected{u"zeta", u"Alpha", u"mid"};
    EXPECT_EQ(values, expected);
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(key.enumKey(3, name), kNoMoreItems);
    uint32_t v = 0;
    // The write under "ALPHA" changed the value stored as "Alpha", so a third spelling reads 2 and
    // not 1.
    EXPECT_EQ(key.getDword(u"alpha", v), kSuccess);
    EXPECT_EQ(v, 2u);
}

// The one-pass reads hand out what the index walks do, each from one read of
// the hive, and fail as the other calls on the key do.
TEST(Registry, OnePassReadsMatchTheEnumerationInOneHiveRead) {
    Key key = createKey(Hive::CurrentUser, u"Software\\OnePass");
    ASSERT_EQ(key.setDword(u"zeta", 7), kSuccess);
    ASSERT_EQ(key.setQword(u"Alpha", 0x0102030405060708ull), kSuccess);
    ASSERT_EQ(key.setString(u"mid", u"text"), kSuccess);
    for (const char16_t *name : {u"b", u"A"}) {
        createKey(Hive::CurrentUser, std::u16string(u"Software\\OnePass\\") + name);
    }

    std::vector<ValueEntry> values;
    // The counter runs on across calls, so only the difference says anything. It is taken before
    // the index walk below, whose own reads would add to it.
    uint64_t before = hiveReads();
    ASSERT_EQ(key.readValues(values), kSuccess);
    EXPECT_EQ(hiveReads() - before, 1u);
    ASSERT_EQ(values.size(), 3u);
    std::u16string name;
    for (uint32_t i = 0; i < values.size(); ++i) {
        uint32_t type = 0;
        ASSERT_EQ(key.enumValue(i, name, &type), kSuccess);
        EXPECT_EQ(values[i].name, name);
        EXPECT_EQ(values[i].type, type);
        // 64 bytes are more than the longest value here, "text" with its terminator at 10 bytes.
        // Cutting the buffer to the size reported makes the comparison exact, terminator included.
        std::string data(64, '\0');
        uint32_t size = static_cast<uint32_t>(data.size());
        ASSERT_EQ(key.queryValue(name, nullptr, data.data(), &size), kSuccess);
        data.resize(size);
        EXPECT_EQ(values[i].data, data);
    }

    std::vector<std::u16string> names;
    before = hiveReads();
    ASSERT_EQ(key.readSubkeyNames(names), kSuccess);
    EXPECT_EQ(hiveReads() - before, 1u);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"b", u"A"}));

    // A key deleted under the handle, and a handle never opened.
    Key parent = createKey(Hive::CurrentUser, u"Software");
    // The tree is deleted through the parent while `key` stays open. Its calls must then report
    // the deletion, and the vectors, still full from the reads above, must come back empty so that
    // old entries do not pass for current ones.
    ASSERT_EQ(parent.deleteTree(u"OnePass"), kSuccess);
    EXPECT_EQ(key.readValues(values), kKeyDeleted);
    EXPECT_TRUE(values.empty());
    EXPECT_EQ(key.readSubkeyNames(names), kKeyDeleted);
    EXPECT_TRUE(names.empty());
    Key closed;
    // A handle that was never opened gives a different status from one whose key has been deleted.
    EXPECT_EQ(closed.readValues(values), kInvalidParameter);
    EXPECT_EQ(closed.readSubkeyNames(names), kInvalidParameter);
}

TEST(Registry, DeletesValuesKeysAndTrees) {
    Key root = createKey(Hive::CurrentUser, u"Software\\Tree");
    // Creating the deeper key makes the missing key "A" on the way, which is why it can be opened
    // next.
    createKey(Hive::CurrentUser, u"Software\\Tree\\A\\B");
    Key a;
    ASSERT_EQ(Key::open(Hive::CurrentUser, u"Software\\Tree\\A", Access::ReadWrite, a), kSuccess);
    ASSERT_EQ(a.setDword(u"v", 1), kSuccess);

    EXPECT_EQ(root.deleteKey(u"A"), kAccessDenied); // has a subkey
    // Unlike deleteKey, this takes the subkeys along.
    EXPECT_EQ(root.deleteTree(u"a"), kSuccess);
    uint32_t value = 0;
    // The handle that outlived its key learns that the key was deleted, whereas a new open by path
    // finds nothing at all. The two statuses let a caller tell these cases apart.
    EXPECT_EQ(a.getDword(u"v", value), kKeyDeleted);
    Key gone;
    EXPECT_EQ(Key::open(Hive::CurrentUser, u"Software\\Tree\\A\\B", Access::Read, gone), kNotFound);
    EXPECT_EQ(root.deleteTree(u"A"), kNotFound);

    ASSERT_EQ(root.setDword(u"keep", 1), kSuccess);
    createKey(Hive::CurrentUser, u"Software\\Tree\\C");
    // An empty name clears out the key itself but keeps it: the handle afterwards reports an end
    // of entries and not a deleted key.
    EXPECT_EQ(root.deleteTree(u""), kSuccess);
    std::u16string name;
    EXPECT_EQ(root.enumValue(0, name), kNoMoreItems);
    EXPECT_EQ(root.enumKey(0, name), kNoMoreItems);
}

TEST(Registry, ViewsShareOneStoreAndHivesAreSeparate) {
    Key k64;
    ASSERT_EQ(Key::create(Hive::LocalMachine, u"SOFTWARE\\Shared", k64, nullptr, View::Registry64), kSuccess);
    ASSERT_EQ(k64.setDword(u"x", 7), kSuccess);
    Key k32;
    // Written through the 64-bit view and read through the 32-bit one under the same path, so
    // neither view redirects to a subtree of its own.
    ASSERT_EQ(Key::open(Hive::LocalMachine, u"SOFTWARE\\Shared", Access::Read, k32, View::Registry32), kSuccess);
    uint32_t v = 0;
    EXPECT_EQ(k32.getDword(u"x", v), kSuccess);
    EXPECT_EQ(v, 7u);
    Key user;
    EXPECT_EQ(Key::open(Hive::CurrentUser, u"SOFTWARE\\Shared", Access::Read, user), kNotFound);
}

TEST(Registry, MachineGuidComesFromTheMachineId) {
    const std::string guid = machineGuidFromMachineId();
    // Without a machine id there is nothing to compare with, so the test is skipped and does not
    // fail.
    if (guid.empty()) {
        GTEST_SKIP() << "no /etc/machine-id";
    }
    std::ifstream in("/etc/machine-id");
    std::string id;
    in >> id;
    std::string plain = guid;
    // The id is 32 hexadecimal digits and the GUID adds four hyphens to reach 36 characters;
    // taking them out must give the id back.
    plain.erase(std::remove(plain.begin(), plain.end(), '-'), plain.end());
    EXPECT_EQ(plain, id);
    EXPECT_EQ(guid.size(), 36u);

    Key key;
    ASSERT_EQ(Key::open(Hive::LocalMachine, u"SOFTWARE\\Microsoft\\Cryptography", Access::Read, key, View::Registry64),
              kSuccess);
    char buffer[256] = {};
    uint32_t size = sizeof buffer;
    uint32_t type = 0;
    // The test has not written this value: the store has to supply it by itself, and equal to what
    // the function returned.
    ASSERT_EQ(key.queryValueNarrow(u"MachineGuid", &type, buffer, &size), kSuccess);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(std::string(buffer), guid);
}

TEST(Registry, TwoProcessesWritingOneKeyLoseNothing) {
    const std::string probe = (quillon::test::testBinDir() / "QuillonProbe").string();
    constexpr int kCount = 40;
    pid_t pids[2];
    // Both processes are started before either is waited for, so their writes overlap. Each uses
    // its own prefix, "first0" to "first39" and "second0" to "second39", so no name is written by
    // both.
    for (int i = 0; i < 2; ++i) {
        const std::string prefix = i == 0 ? "first" : "second";
        const std::string count = std::to_string(kCount);
        const char *argv[] = {probe.c_str(),  "regwrite",    "HKLM", "SOFTWARE\\Race",
                              prefix.c_str(), count.c_str(), nullptr};
        ASSERT_EQ(posix_spawn(&pids[i], probe.c_str(), nullptr, nullptr, const_cast<char **>(argv), environ), 0);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The exit code means something only after a normal exit; a process ended by a signal has
        // none.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    Key key;
    ASSERT_EQ(Key::open(Hive::LocalMachine, u"SOFTWARE\\Race", Access::Read, key), kSuccess);
    for (const char *prefix : {"first", "second"}) {
        for (int i = 0; i < kCount; ++i) {
            // 99 lies outside the 0 to 39 written, so a value that was not read cannot pass. A
            // name missing here would mean that one process wrote back a state read before the
            // other's change.
            uint32_t v = 99;
            EXPECT_EQ(key.getDword(platform::utf8ToUtf16(prefix + std::to_string(i)), v), kSuccess) << prefix << i;
            EXPECT_EQ(v, static_cast<uint32_t>(i));
        }
    }
}

TEST(RegistrySettings, ReadsBackWhatItWritesInSubkeysAndGroups) {
    platform::RegistrySettings settings("HKEY_CURRENT_USER\\Software\\Maker\\Product");
    EXPECT_EQ(settings.status(), QSettings::NoError);
    settings.setValue("CachePath", "C:/cache");
    settings.setValue("Common/flag", 1);
    // 2 to the power of 40 does not fit 32 bits, so it would be lost if all integers were stored
    // as a DWORD.
    settings.setValue("Common/big", qint64(1) << 40);
    settings.setValue("Common/list", QStringList{"a", "b"});
    settings.setValue("Common/on", true);

    // A second object, rooted at the subkey, sees the values at once without a sync in between. A
    // "/" in a name therefore leads to a real subkey and is not kept as part of the value's name.
    platform::RegistrySettings common("HKEY_CURRENT_USER\\Software\\Maker\\Product\\Common");
    EXPECT_EQ(common.value("flag").toInt(), 1);
    EXPECT_EQ(common.value("big").toLongLong(), qint64(1) << 40);
    EXPECT_EQ(common.value("list").toStringList(), (QStringList{"a", "b"}));
    // A boolean comes back as the text "true", so code that reads such a value raw must expect a
    // string.
    EXPECT_EQ(common.value("on").toString(), "true");
    EXPECT_EQ(common.value("missing", 5).toInt(), 5);
    // The order is that of writing, as with the keys above, and not alphabetical.
    EXPECT_EQ(common.childKeys(), (QStringList{"flag", "big", "list", "on"}));

    EXPECT_EQ(settings.value("cachepath").toString(), "C:/cache");
    EXPECT_EQ(settings.childGroups(), QStringList{"Common"});
    // Until endGroup the names are relative to "Common", so the first remove deletes a single
    // value there. After it the same call, given the group's name, deletes the group with
    // everything left in it, while values beside it stay.
    settings.beginGroup("Common");
    EXPECT_TRUE(settings.contains("flag"));
    settings.remove("flag");
    EXPECT_FALSE(settings.contains("flag"));
    settings.endGroup();
    settings.remove("Common");
    EXPECT_TRUE(settings.childGroups().isEmpty());
    EXPECT_TRUE(settings.contains("CachePath"));

    // Reads the value with the plain interface to show that the settings add no format of their
    // own: a string is stored as an ordinary string value.
    Key raw;
    ASSERT_EQ(Key::open(Hive::CurrentUser, u"Software\\Maker\\Product", Access::Read, raw), kSuccess);
    std::u16string text;
    EXPECT_EQ(raw.getString(u"CachePath", text), kSuccess);
    EXPECT_EQ(text, u"C:/cache");

    // A root the class does not accept still gives an object, with the error in its status and
    // invalid values on reading, so callers have to check the status.
    platform::RegistrySettings bad("HKEY_CLASSES_ROOT\\x");
    EXPECT_EQ(bad.status(), QSettings::AccessError);
    EXPECT_FALSE(bad.value("k").isValid());
}

TEST(Registry, ValueTypeOutsideTheHostsRangeMakesTheStoreDamaged) {
    const std::filesystem::path file = quillon::test::currentSysroot() / "registry" / "HKCU.json";
    // Each row breaks the type in one way: too large, negative, one above the highest accepted, a
    // fraction, a string. The last holds 2 to the power of 32 plus 1, which would pass as 1 if it
    // were cut to 32 bits, and sits in a subkey, so the check has to reach down the tree.
    const char *const damaged[] = {
        R"({"n":"","v":[{"n":"x","t":1e10,"d":""}],"k":[]})",
        R"({"n":"","v":[{"n":"x","t":-1,"d":""}],"k":[]})",
        R"({"n":"","v":[{"n":"x","t":12,"d":""}],"k":[]})",
        R"({"n":"","v":[{"n":"x","t":1.5,"d":""}],"k":[]})",
        R"({"n":"","v":[{"n":"x","t":"1","d":""}],"k":[]})",
        R"({"n":"","v":[],"k":[{"n":"A","v":[{"n":"y","t":4294967297,"d":""}],"k":[]}]})",
    };
    for (const char *text : damaged) {
        std::filesystem::create_directories(file.parent_path());
        // The stream is a temporary, closed at the end of the statement, so the file is complete
        // before the key is created.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        Key key;
        // The key asked for is not the damaged one: one bad value closes the whole hive to
        // writing, because saving a hive that was read only in part would lose the rest.
        EXPECT_EQ(Key::create(Hive::CurrentUser, u"B", key), kAccessDenied) << text;
        std::ifstream in(file, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text) << "a damaged store is never rewritten";
    }
    // The same layout as the last damaged row with type 11, the highest accepted, so only the
    // number decides. That the call now succeeds also shows that the earlier damage is not
    // remembered once the file is good again.
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        << R"({"n":"","v":[],"k":[{"n":"A","v":[{"n":"y","t":11,"d":""}],"k":[]}]})";
    Key ok;
    EXPECT_EQ(Key::create(Hive::CurrentUser, u"B", ok), kSuccess);
}
