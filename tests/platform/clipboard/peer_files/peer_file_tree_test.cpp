/*
 * Checks how a peer's file descriptors become a tree, without mounting anything. A name is first
 * split at its backslashes into components, or refused with a reason; the tree then places each
 * accepted entry, adds folders that are only implied, and records what it leaves out by position
 * and reason. Lookups afterwards see accepted entries and implied folders only.
 */
#include <gtest/gtest.h>

#include "peer_files_fixture.h"
#include "platform/clipboard/peer_files/peer_file_names.h"
#include "platform/clipboard/peer_files/peer_file_tree.h"

namespace {

using quillon::test::peerEntry;

TEST(PeerFileNames, EveryWayOutOfTheFolderIsRefusedWithItsReason) {
    // Device names match in lower case and with an extension, as "nul.txt" shows, while COM0 is an
    // ordinary name. The name of 300 units also exceeds 255 bytes, but its reason must be the
    // descriptor's limit.
    const struct {
        // A string with its own length, not a pointer, so that a row can hold a NUL in the middle.
        std::u16string name;
        const char *reason; // nullptr: accepted
    } cases[] = {
        {u"a.txt", nullptr},
        {u"docs\\sub\\b c.txt", nullptr},
        {u"\u4E2D\u6587 \u6587\u4EF6.txt", nullptr},
        {u"..\\x", "\"..\""},
        {u"a\\..\\..\\x", "\"..\""},
        {u"../x", "\"/\""},
        {u"a/b", "\"/\""},
        {u"C:\\x", "\":\""},
        {u"a:b", "\":\""},
        {u"\\x", "empty component"},
        {u"\\\\server\\x", "empty component"},
        {u"a\\\\b", "empty component"},
        {u"a\\", "empty component"},
        {u".", "\".\""},
        {u"CON", "reserved device"},
        {u"docs\\nul.txt", "reserved device"},
        {u"lpt9", "reserved device"},
        {u"COM0", nullptr},
        {std::u16string(u"a\0b", 3), "NUL"},
        {u"a\tb", "control"},
        {u"what?", "cannot hold"},
        {std::u16string(256, u'x'), "longer than 255 bytes"},
        {std::u16string(90, u'\u4E2D'), "longer than 255 bytes"}, // 270 bytes of UTF-8
        {std::u16string(300, u'y'), "longer than a descriptor"},
        {u"", "empty name"},
    };
    for (const auto &c : cases) {
        std::string reason;
        const auto parts = platform::splitPeerFileName(c.name, &reason);
        if (!c.reason) {
            EXPECT_TRUE(parts.has_value()) << reason;
        } else {
            EXPECT_FALSE(parts.has_value());
            EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        }
    }
    // The reason pointer may be null, and a space inside a component is kept.
    EXPECT_EQ(*platform::splitPeerFileName(u"docs\\sub\\b c.txt", nullptr),
              (std::vector<std::string>{"docs", "sub", "b c.txt"}));
}

TEST(PeerFileTree, BuildsTheTreeImpliesFoldersAndLeavesOutWhatItRefuses) {
    const int64_t t2020 = 1577836800;
    // Positions in this list count from 0 and are what the checks below refer to: "docs" is 0, the
    // repeated a.txt is 5 and the late "deep" is 9.
    const platform::PeerFileTree tree(
        {
            peerEntry(u"docs", true, 0, t2020), peerEntry(u"docs\\a.txt", false, 5, t2020),
            peerEntry(u"docs\\empty", true, 0), peerEntry(u"docs\\zero.bin", false, 0),
            peerEntry(u"deep\\er\\x.bin", false, 7), // folders "deep" and "er" implied
            peerEntry(u"docs\\a.txt", false, 9),     // repeated
            peerEntry(u"docs\\a.txt\\in", false, 1), // below a file
            peerEntry(u"..\\evil", false, 1), peerEntry(std::u16string(u"n\0ul", 4), false, 1), // cut by a NUL
            peerEntry(u"deep", true, 0, t2020), // the implied folder's own entry, later
        },
        42);
    // Names come sorted, not in the peer's order, which had "docs" first.
    EXPECT_EQ(tree.topLevelNames(), (std::vector<std::string>{"deep", "docs"}));
    const auto a = tree.find("/docs/a.txt");
    ASSERT_TRUE(a);
    EXPECT_FALSE(tree.node(*a).folder);
    // The first entry wins: the repeat with size 9 changes nothing.
    EXPECT_EQ(tree.node(*a).size, 5u);
    EXPECT_EQ(tree.node(*a).writeTime, 1577836800);
    // This position is what a range reader is asked for, so a wrong one would fetch another file's
    // bytes.
    EXPECT_EQ(tree.node(*a).listIndex, 1);
    EXPECT_TRUE(tree.node(*tree.find("/docs/empty")).folder);
    EXPECT_TRUE(tree.node(*tree.find("/docs/empty")).children.empty());
    EXPECT_EQ(tree.node(*tree.find("/docs/zero.bin")).writeTime, 42); // no write time: the offer's
    EXPECT_EQ(tree.node(*tree.find("/deep/er/x.bin")).listIndex, 4);
    // A folder's own entry after it was implied is no repeat: it supplies the position and is not
    // refused.
    EXPECT_EQ(tree.node(*tree.find("/deep")).listIndex, 9);
    // -1 marks a folder that no entry of the list names.
    EXPECT_EQ(tree.node(*tree.find("/deep/er")).listIndex, -1);
    EXPECT_FALSE(tree.find("/evil"));
    // Lookups do not resolve "..", although "/deep" exists; the next check shows that the leading
    // "/" is required as well.
    EXPECT_FALSE(tree.find("/docs/../deep"));
    EXPECT_FALSE(tree.find("docs"));
    // a.txt, zero.bin and x.bin; folders and refused entries do not count.
    EXPECT_EQ(tree.fileCount(), 3u);
    // The name holding a NUL must not turn up cut short as "n".
    EXPECT_FALSE(tree.find("/n"));
    // Refusals keep the list's order, here positions 5 to 8.
    ASSERT_EQ(tree.refused().size(), 4u);
    EXPECT_EQ(tree.refused()[0].index, 5u);
    EXPECT_EQ(tree.refused()[0].reason, "a name the offer already holds");
    EXPECT_EQ(tree.refused()[1].reason, "a name below a file");
    EXPECT_EQ(tree.refused()[2].index, 7u);
    EXPECT_EQ(tree.refused()[3].reason, "a NUL character inside the name");
}

} // namespace
