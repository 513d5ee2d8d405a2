/*
 * Checks how PartnerRegistryReader keeps a short newest-first list of partner names and codes in
 * the current user's registry, with one subkey of kRoot per name holding a code and a timestamp.
 * The tests drive the reader through its public calls and look at the keys directly through
 * writeRecord and recordKey, so the list in memory and the store are verified separately. Times
 * come from ChosenClock where they matter, since they decide both the order and which record makes
 * room. Loading is lazy: listing or an accepted add loads the store, while a refused add or a
 * removal does not. The expected lists are exact, so a test relies on kRoot holding no records of
 * an earlier one.
 */
#include <cstdint>
#include <deque>

#include <gtest/gtest.h>

#include "modules/coreapp/mainframe/model/partner_registry_reader.h"
#include "platform/registry.h"
#include "support/log_capture.h"

namespace {

namespace reg = platform::registry;
using quillon::test::LogCapture;
using List = std::vector<std::pair<std::u16string, std::u16string>>;

// Has to be the path the reader itself uses, otherwise records written here would not be found by
// it.
constexpr char16_t kRoot[] = u"SOFTWARE\\Kelvora\\QuillonLite\\partner";

// Hands out the timestamps a test chose, in order.
struct ChosenClock {
    // Must hold at least as many times as the reader asks for, because front() on an empty deque
    // is undefined. In these tests each accepted add takes one and listing takes none.
    std::deque<int64_t> next;
    int64_t operator()() {
        const int64_t value = next.front();
        next.pop_front();
        return value;
    }
};

// The lambda holds the shared pointer by value, so copies of the function draw from the same queue
// and the clock lives as long as the reader needs it.
PartnerRegistryReader readerWith(std::shared_ptr<ChosenClock> clock) {
    return PartnerRegistryReader([clock] { return (*clock)(); });
}

// Stores a record behind the reader's back, with any time the test likes. The googletest ASSERT
// macros require a function that returns void.
void writeRecord(const std::u16string &name, const std::u16string &code, uint64_t timestamp) {
    reg::Key key;
    ASSERT_EQ(reg::Key::create(reg::Hive::CurrentUser, std::u16string(kRoot) + u"\\" + name, key), reg::kSuccess);
    ASSERT_EQ(key.setString(u"code", code), reg::kSuccess);
    ASSERT_EQ(key.setQword(u"timestamp", timestamp), reg::kSuccess);
}

// Returns false just when the key cannot be opened. A value that cannot be read is reported as a
// test failure, and the result is still true.
bool recordKey(const std::u16string &name, std::u16string *code = nullptr, uint64_t *timestamp = nullptr) {
    reg::Key key;
    if (reg::Key::open(reg::Hive::CurrentUser, std::u16string(kRoot) + u"\\" + name, reg::Access::Read, key) !=
        reg::kSuccess) {
        return false;
    }
    if (code) {
        EXPECT_EQ(key.getString(u"code", *code), reg::kSuccess);
    }
    if (timestamp) {
        EXPECT_EQ(key.getQword(u"timestamp", *timestamp), reg::kSuccess);
    }
    return true;
}

// Opens without creating, so asking does not bring about the key that ListingCreatesTheParentKey
// is looking for.
bool rootExists() {
    reg::Key key;
    return reg::Key::open(reg::Hive::CurrentUser, kRoot, reg::Access::Read, key) == reg::kSuccess;
}

std::vector<std::u16string> names(const List &list) {
    std::vector<std::u16string> out;
    for (const auto &entry : list) {
        out.push_back(entry.first);
    }
    return out;
}

TEST(PartnerRegistryReaderTest, StopsAtFiveNewestFirstAndEvictsTheOldestKey) {
    auto clock = std::make_shared<ChosenClock>();
    // Seven adds follow, so seven times: a to e take 100 to 500, f takes 600 and the second c
    // takes 700.
    clock->next = {100, 200, 300, 400, 500, 600, 700};
    PartnerRegistryReader reader = readerWith(clock);
    for (const char *name : {"a", "b", "c", "d", "e"}) {
        reader.addPartner(name, std::string("code-") + name);
    }
    EXPECT_EQ(names(reader.getPartnerList()), (std::vector<std::u16string>{u"e", u"d", u"c", u"b", u"a"}));

    // The list is full with five, so the sixth name pushes out a, whose time of 100 is the oldest,
    // together with its registry key.
    reader.addPartner("f", "code-f");
    EXPECT_EQ(names(reader.getPartnerList()), (std::vector<std::u16string>{u"f", u"e", u"d", u"c", u"b"}));
    EXPECT_FALSE(recordKey(u"a"));
    EXPECT_FALSE(reader.hasPartner("a"));
    std::u16string code;
    uint64_t timestamp = 0;
    ASSERT_TRUE(recordKey(u"f", &code, &timestamp));
    EXPECT_EQ(code, u"code-f");
    EXPECT_EQ(timestamp, 600u);

    // An existing name evicts nothing, moves to the front and rewrites its key.
    reader.addPartner("c", "new-c");
    const List list = reader.getPartnerList();
    EXPECT_EQ(names(list), (std::vector<std::u16string>{u"c", u"f", u"e", u"d", u"b"}));
    EXPECT_EQ(list.front().second, u"new-c");
    ASSERT_TRUE(recordKey(u"c", &code, &timestamp));
    EXPECT_EQ(code, u"new-c");
    EXPECT_EQ(timestamp, 700u);
    // At the second add of c, b was the oldest of five. It survives because replacing a name does
    // not make the list longer.
    EXPECT_TRUE(recordKey(u"b"));

    // A fresh reader sees the same store.
    PartnerRegistryReader again;
    EXPECT_EQ(again.getPartnerList(), list);
}

TEST(PartnerRegistryReaderTest, TwoAddsWithinOneClockTickKeepBothNewestFirst) {
    auto clock = std::make_shared<ChosenClock>();
    // The third time is a clock set back onto a held record's time.
    clock->next = {100, 100, 101};
    PartnerRegistryReader reader = readerWith(clock);
    reader.addPartner("a", "code-a");
    reader.addPartner("b", "code-b");
    reader.addPartner("a", "again-a");
    EXPECT_EQ(names(reader.getPartnerList()), (std::vector<std::u16string>{u"a", u"b"}));
    uint64_t timestamp = 0;
    ASSERT_TRUE(recordKey(u"b", nullptr, &timestamp));
    // The clock gave b 100, which a already held, so it was stored one higher.
    EXPECT_EQ(timestamp, 101u);
    ASSERT_TRUE(recordKey(u"a", nullptr, &timestamp));
    // The clock gave 101, now held by b, so the renewed a went to 102. Without this step it would
    // share b's time instead of ranking above it.
    EXPECT_EQ(timestamp, 102u);
    // Reloading is where equal times would do harm, since a load keeps just one record for each
    // time.
    PartnerRegistryReader fresh;
    EXPECT_EQ(names(fresh.getPartnerList()), (std::vector<std::u16string>{u"a", u"b"}));
}

TEST(PartnerRegistryReaderTest, NamesAndCodesTravelAsUtf16) {
    PartnerRegistryReader reader([] { return int64_t{42}; });
    reader.addPartner("ger\xC3\xA4t", "\xF0\x9F\x98\x80");
    std::u16string code;
    ASSERT_TRUE(recordKey(u"ger\u00e4t", &code));
    EXPECT_EQ(code, u"\U0001F600");
    EXPECT_EQ(PartnerRegistryReader().getPartnerList(), (List{{u"ger\u00e4t", u"\U0001F600"}}));
}

TEST(PartnerRegistryReaderTest, EmptyOrUnstorableNamesChangeNothing) {
    // Serves as a probe: hasPartner("held") can be true just after the reader has loaded the
    // store.
    writeRecord(u"held", u"1", 5);
    struct Case {
        std::string name;
        std::string code;
    };
    // A backslash separates registry path levels, so the third name would create a key inside
    // another, and 256 characters exceed the 255 that a key name may have.
    const Case cases[] = {
        {"", "code"},
        {"name", ""},
        {"outer\\inner", "code"},
        {std::string(256, 'x'), "code"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.substr(0, 20));
        // A new reader for each row, so that a load caused by one row could not hide behind
        // another.
        PartnerRegistryReader reader([] { return int64_t{9}; });
        reader.addPartner(c.name, c.code);
        // Nothing was loaded: the held record is not seen without a load.
        EXPECT_FALSE(reader.hasPartner("held"));
        EXPECT_FALSE(reader.hasPartner(c.name));
        EXPECT_FALSE(recordKey(u"outer"));
    }
    // 255 units is still one key name.
    PartnerRegistryReader reader([] { return int64_t{9}; });
    reader.addPartner(std::string(255, 'y'), "code");
    EXPECT_TRUE(reader.hasPartner(std::string(255, 'y')));
    // Unlike the refused adds above, an accepted one loads the store first and so finds the held
    // record.
    EXPECT_TRUE(reader.hasPartner("held"));
}

TEST(PartnerRegistryReaderTest, RemoveBeforeLoadTouchesNothingAndAfterLoadDeletesTheKey) {
    writeRecord(u"peer", u"p", 10);
    PartnerRegistryReader reader;
    // The reader has not loaded yet and knows no partner, so the key stays even though it exists
    // in the store.
    reader.removePartner("peer");
    EXPECT_TRUE(recordKey(u"peer"));

    // Listing triggers the load, after which the same removal takes effect.
    EXPECT_EQ(reader.getPartnerList().size(), 1u);
    reader.removePartner("other");
    reader.removePartner("peer");
    EXPECT_FALSE(recordKey(u"peer"));
    EXPECT_TRUE(reader.getPartnerList().empty());
}

TEST(PartnerRegistryReaderTest, ListingCreatesTheParentKey) {
    EXPECT_FALSE(rootExists());
    EXPECT_TRUE(PartnerRegistryReader().getPartnerList().empty());
    EXPECT_TRUE(rootExists());
}

TEST(PartnerRegistryReaderTest, OlderStoresLoadWholeAndEvictOneAtATime) {
    // Seven records, old0 at time 1000 up to old6 at 1006, are more than the reader itself would
    // let grow.
    for (int i = 0; i < 7; ++i) {
        writeRecord(u"old" + std::u16string(1, char16_t(u'0' + i)), u"c", 1000 + i);
    }
    auto clock = std::make_shared<ChosenClock>();
    clock->next = {5000};
    PartnerRegistryReader reader = readerWith(clock);
    reader.addPartner("new", "n");
    const List list = reader.getPartnerList();
    // One add evicts one record, so 7 - 1 + 1 stays 7; the list is not cut down to five at once.
    ASSERT_EQ(list.size(), 7u);
    EXPECT_EQ(list.front().first, u"new");
    EXPECT_EQ(list.back().first, u"old1");
    EXPECT_FALSE(recordKey(u"old0"));
    EXPECT_TRUE(recordKey(u"old1"));
}

TEST(PartnerRegistryReaderTest, EqualTimestampsKeepTheFirstEnumerated) {
    writeRecord(u"first", u"1", 77);
    writeRecord(u"second", u"2", 77);
    // A time identifies one record in the list, so the second key with 77 is left out. This is why
    // addPartner moves away from a time already held.
    EXPECT_EQ(PartnerRegistryReader().getPartnerList(), (List{{u"first", u"1"}}));
}

// A damaged copy's time (the end of time, or far ahead) is kept but ranked
// oldest, so the next record that meets a held time neither overflows nor
// ranks below it, and the damaged record is the first to make room.
TEST(PartnerRegistryReaderTest, DamagedTimestampsRankOldest) {
    // INT64_MAX cannot be raised by one without overflow, and the value below it can be raised
    // just once.
    for (const uint64_t damaged : {uint64_t(INT64_MAX), uint64_t(INT64_MAX - 1), uint64_t(4102444800000000)}) {
        SCOPED_TRACE(damaged);
        reg::Key root;
        ASSERT_EQ(reg::Key::create(reg::Hive::CurrentUser, kRoot, root), reg::kSuccess);
        // Empties the root, since the previous round left its five records there.
        ASSERT_EQ(root.deleteTree(u""), reg::kSuccess);
        writeRecord(u"damaged", u"d", damaged);
        writeRecord(u"held", u"h", 300);
        auto clock = std::make_shared<ChosenClock>();
        clock->next = {300, 400, 500, 600, 700};
        PartnerRegistryReader reader = readerWith(clock);
        EXPECT_EQ(names(reader.getPartnerList()), (std::vector<std::u16string>{u"held", u"damaged"}));
        reader.addPartner("new", "n"); // meets the held record's time
        EXPECT_EQ(names(reader.getPartnerList()), (std::vector<std::u16string>{u"new", u"held", u"damaged"}));
        uint64_t timestamp = 0;
        ASSERT_TRUE(recordKey(u"new", nullptr, &timestamp));
        // One above the held 300, and not one above the damaged time.
        EXPECT_EQ(timestamp, 301u);
        // The list has three entries here. Times 400 and 500 fill it to five with a and b, and c
        // at 600 then evicts the damaged one, so the fifth time, 700, is not used.
        for (const char *name : {"a", "b", "c"}) {
            reader.addPartner(name, "x");
        }
        EXPECT_EQ(names(reader.getPartnerList()), (std::vector<std::u16string>{u"c", u"b", u"a", u"new", u"held"}));
        EXPECT_FALSE(recordKey(u"damaged"));
    }
}

TEST(PartnerRegistryReaderTest, BrokenRecordsAreSkippedWithALineAndTheRestLoads) {
    writeRecord(u"good", u"g", 50);
    {
        reg::Key key;
        ASSERT_EQ(reg::Key::create(reg::Hive::CurrentUser, std::u16string(kRoot) + u"\\nostamp", key), reg::kSuccess);
        ASSERT_EQ(key.setString(u"code", u"x"), reg::kSuccess);
        ASSERT_EQ(reg::Key::create(reg::Hive::CurrentUser, std::u16string(kRoot) + u"\\dwordstamp", key),
                  reg::kSuccess);
        ASSERT_EQ(key.setString(u"code", u"x"), reg::kSuccess);
        // The type counts and not just the value: 60 would fit, but a DWORD is not accepted where
        // a QWORD is expected.
        ASSERT_EQ(key.setDword(u"timestamp", 60), reg::kSuccess);
        ASSERT_EQ(reg::Key::create(reg::Hive::CurrentUser, std::u16string(kRoot) + u"\\numbercode", key),
                  reg::kSuccess);
        ASSERT_EQ(key.setDword(u"code", 1), reg::kSuccess);
        ASSERT_EQ(key.setQword(u"timestamp", 70), reg::kSuccess);
    }
    LogCapture log;
    PartnerRegistryReader reader;
    EXPECT_EQ(reader.getPartnerList(), (List{{u"good", u"g"}}));
    for (const char *name : {"nostamp", "dwordstamp", "numbercode"}) {
        EXPECT_TRUE(log.has("warning", std::string("PartnerRegistryReader::load skipped record ") + name)) << name;
    }
    // The load completed: it is not repeated, and adds work.
    log.clear();
    reader.addPartner("next", "n");
    EXPECT_EQ(reader.getPartnerList().size(), 2u);
    // The log was cleared after the first load, so a second pass over the broken keys would show
    // up here.
    EXPECT_EQ(log.count("skipped record"), 0);
}

} // namespace
