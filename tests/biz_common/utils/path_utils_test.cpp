/*
 * Pins down the rules that keep file paths inside a folder, for local paths and for peer paths
 * with backslashes, and also covers free names, tree walks, file facts and known folders. Tables
 * of inputs go through the guards for names, relative paths and joined paths. The fixture gives
 * its tests real folders on disk, so links and system limits take part, and it captures the log
 * for the checks on messages. Many outputs are filled with a stale value first, because a refusal
 * has to clear them.
 */
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "biz_common/utils/path_utils.h"
#include "biz_common/utils/text_utils.h"
#include "platform/local_names.h"
#include "support/ill_formed_text.h"
#include "support/log_capture.h"
#include "support/temp_sysroot.h"

namespace fs = std::filesystem;

namespace {

// GoogleTest builds a new fixture for each test, so the log capture starts afresh. outside_ stands
// for everything beyond base_: links planted in base_ point there, and no guard may let a path
// reach it.
class PathUtils : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = quillon::test::makeTempDir("base");
        outside_ = quillon::test::makeTempDir("outside");
    }
    // Creates missing parent folders, so a test can name a nested file directly. The temporary
    // stream closes at the end of its statement, so the content is written before the next call
    // looks at the file.
    static void write(const fs::path &file, const std::string &content) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
    }

    std::string log() const { return capture_.text(); }

    quillon::test::LogCapture capture_;
    fs::path base_, outside_;
};

// Device names are compared without regard to case, on the part before the dot and without
// trailing blanks: "nul.txt" and "aux .c" are refused. The whole part has to match, so CONSOLE and
// CONIN pass. COM0 is no device name, and the superscript digits one to three count as digits
// while superscript four does not.
TEST(PathGuards, SafeFileNameTable) {
    const struct {
        const char16_t *name;
        bool safe;
    } cases[] = {
        {u"a.txt", true},
        {u"...", true},
        {u"\u4E2D.doc", true},
        {u"CONSOLE", true},
        {u"", false},
        {u".", false},
        {u"..", false},
        {u"C:x", false},
        {u"a:b", false},
        {u"a/b", false},
        {u"a\\b", false},
        {u"a\tb", false},
        {u"a?b", false},
        {u"a*b", false},
        {u"a|b", false},
        {u"a<b", false},
        {u"a\"b", false},
        {u"\\\\?\\x", false},
        {u"\\\\.\\x", false},
        {u"CON", false},
        {u"nul.txt", false},
        {u"Com1", false},
        {u"LPT9.log", false},
        {u"aux .c", false},
        {u"COM0", true},
        {u"CONIN$", false},
        {u"conout$.txt", false},
        {u"COM\u00B9", false},
        {u"lpt\u00B2.x", false},
        {u"COM\u00B3", false},
        {u"CONIN", true},
        {u"COM\u2074", true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isSafeFileName(c.name), c.safe) << fs::path(std::u16string(c.name)).string();
    }
}

// Both separators split a path, even mixed: "a/b\..\..\c" folds to "c" and stays inside.
// "a/../../a/x" is refused although it ends in a named file, because the second ".." already steps
// above the start. A path that folds to nothing, such as "dir/..", names no file and is refused
// too.
TEST(PathGuards, SafeRelativePathTable) {
    const struct {
        const char *path;
        bool safe;
    } cases[] = {
        // Folding keeps these inside, in either separator.
        {"dir/file.txt", true},
        {"dir\\file.txt", true},
        {"dir/./file.txt", true},
        {"sub/./y", true},
        {"dir/../file.txt", true},
        {"sub\\..\\x", true},
        {"a/b\\..\\..\\c", true},
        {"./file", true},
        {"file", true},
        // Everything that leaves the folder or names it alone.
        {"../file.txt", false},
        {"..\\file.txt", false},
        {"dir/../..", false},
        {"dir\\..\\..\\x", false},
        {"a/../../a/x", false},
        {"dir/..", false},
        {"..", false},
        {"", false},
        {".", false},
        // Rooted, drive and device forms, trailing and doubled separators.
        {"dir/", false},
        {"dir\\", false},
        {"dir//x", false},
        {"/dir", false},
        {"\\dir", false},
        {"\\\\server\\share\\x", false},
        {"\\\\?\\C:\\x", false},
        {"C:\\x", false},
        {"C:x", false},
        // Names unsafe in themselves, even where a later ".." takes them back.
        {"dir/a<b", false},
        {"dir\\a<b", false},
        {"dir/a:stream", false},
        {"dir/NUL", false},
        {"CON\\..\\x", false},
        {"dir/a?b/../x", false},
        {"a\x01"
         "b",
         false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isSafeRelativePath(fs::path(c.path)), c.safe) << c.path;
    }
}

// No relative path of the table may lead out of the base, through folding,
// roots, peer-style separators or links.
TEST_F(PathUtils, SafeJoinNeverEscapesTheBase) {
    fs::create_directories(base_ / "sub");
    // The links below cover a folder outside, a file outside that does not exist, a folder within
    // the base, and a link that cannot be resolved.
    fs::create_directory_symlink(outside_, base_ / "out");
    fs::create_symlink(outside_ / "secret.txt", base_ / "secret.txt");
    fs::create_directory_symlink(base_ / "sub", base_ / "insideLink");
    // Points to itself, so following it never reaches a file. The guard has to refuse it rather
    // than keep following.
    fs::create_symlink(base_ / "loop", base_ / "loop");
    // An accepted path comes back folded but not resolved: "insideLink/f.txt" keeps the name of
    // the link instead of turning into "sub/f.txt". Drive forms such as "C:x" are refused even
    // though a colon is an ordinary character in a Linux file name.
    const struct {
        const char *relative;
        const char *expected; // relative to the base, or nullptr for refused
    } cases[] = {
        {"sub/f.txt", "sub/f.txt"},
        {"sub/../f.txt", "f.txt"},
        {"new/deeper/f.txt", "new/deeper/f.txt"},
        {"insideLink/f.txt", "insideLink/f.txt"},
        {"../f.txt", nullptr},
        {"sub/../../f.txt", nullptr},
        {"/etc/passwd", nullptr},
        {"C:\\Windows\\x", nullptr},
        {"C:x", nullptr},
        {"..\\..\\x", nullptr},
        {"sub\\f.txt", "sub/f.txt"},
        {"sub\\..\\f.txt", "f.txt"},
        {"sub/./f.txt", "sub/f.txt"},
        {"sub\\..\\..\\f.txt", nullptr},
        {"out/f.txt", nullptr},
        {"out/../f.txt", "f.txt"}, // folded before the link is looked at
        {"secret.txt", nullptr},   // a dangling link: writing through it would create the file outside
        {"loop/f.txt", nullptr},
        {"", nullptr},
    };
    for (const auto &c : cases) {
        // A leftover value shows whether the call really sets the output: a refusal must empty it,
        // so that a caller who ignores the return value does not go on with an old path.
        fs::path result = "stale";
        const bool ok = safeJoinPath(base_, fs::path(c.relative), result);
        EXPECT_EQ(ok, c.expected != nullptr) << c.relative;
        if (c.expected) {
            EXPECT_EQ(result, base_ / c.expected) << c.relative;
        } else {
            EXPECT_TRUE(result.empty()) << c.relative;
        }
    }
    // An empty base is refused rather than read as the current folder.
    fs::path result = "stale";
    EXPECT_FALSE(safeJoinPath(fs::path(), "f.txt", result));
    EXPECT_TRUE(result.empty());
}

TEST_F(PathUtils, UnderBaseComparesWholeElementsCaseSensitively) {
    fs::create_directory_symlink(outside_, base_ / "out");
    // The base counts as lying under itself.
    EXPECT_TRUE(isPathUnderBase(base_, base_));
    EXPECT_TRUE(isPathUnderBase(base_.string() + "/", base_ / "x"));
    EXPECT_TRUE(isPathUnderBase(base_, base_ / "a" / ".." / "b"));
    // This sibling shares the base's whole text as a prefix. A plain string comparison would
    // accept it, a comparison of whole elements does not.
    EXPECT_FALSE(isPathUnderBase(base_, base_.string() + "ment/x"));
    EXPECT_FALSE(isPathUnderBase(base_ / "Sub", base_ / "sub" / "x"));
    EXPECT_FALSE(isPathUnderBase(base_, base_ / ".." / "x"));
    // The text stays below the base, but the link leads out, so links have to be followed before
    // deciding.
    EXPECT_FALSE(isPathUnderBase(base_, base_ / "out" / "x"));
    // In a local path the backslash is an ordinary character, so this names a sibling of the base.
    // The guards for relative paths do treat it as a separator.
    EXPECT_FALSE(isPathUnderBase(base_, fs::path(base_.string() + "\\x")));
    EXPECT_FALSE(isPathUnderBase(fs::path(), base_));
    // Opened, a path is read up to its first NUL: here the link out.
    EXPECT_FALSE(isPathUnderBase(base_, base_ / std::string("out\0", 4) / "x"));
    // The explicit length keeps the NUL in the name. No link is involved here, so the NUL alone is
    // enough for a refusal.
    EXPECT_FALSE(isPathUnderBase(base_, base_ / std::string("x\0", 2)));
    // A relative path is taken from the current folder and folded, while an empty path stays empty
    // instead of becoming that folder.
    EXPECT_EQ(getCanonicalPath("a/./b/../c"), fs::current_path() / "a/c");
    EXPECT_TRUE(getCanonicalPath(fs::path()).empty());
}

// A relative path of ill-formed bytes folds into no more elements than it has
// bytes, one U+FFFD per ill-formed byte; a control character refuses it. A
// local relative path joined below a folder keeps its bytes: as text it would
// name another file.
TEST_F(PathUtils, IllFormedBytesFoldIntoAsManyElementsAsTheyHold) {
    // The length of 13 keeps the embedded NUL and what follows it. The literal is split before
    // "AA" because a hex escape would swallow those letters as further digits.
    const std::string withControl("U/\xFF\x03\xF8[/\0\xFF\xFF\xFF"
                                  "AA",
                                  13);
    std::vector<std::u16string> components;
    EXPECT_FALSE(foldRelativePath(towstring(withControl), components));
    EXPECT_TRUE(components.empty());
    fs::path result = "stale";
    EXPECT_FALSE(safeJoinPath(base_, fs::path(withControl), result));
    EXPECT_TRUE(result.empty());

    // The same bytes without the two control characters. Two slashes give three elements, and the
    // five ill-formed bytes become five U+FFFD: two in the second element and three in the third.
    const std::string plain("U/\xFF\xF8[/\xFF\xFF\xFF"
                            "AA");
    ASSERT_TRUE(foldRelativePath(towstring(plain), components));
    EXPECT_EQ(components, (std::vector<std::u16string>{u"U", u"\uFFFD\uFFFD[", u"\uFFFD\uFFFD\uFFFDAA"}));
    ASSERT_TRUE(safeJoinPath(base_, fs::path(plain), result));
    EXPECT_EQ(result, base_ / "U" / "\xFF\xF8[" /
                          "\xFF\xFF\xFF"
                          "AA");
    EXPECT_TRUE(isSafeRelativePath(fs::path(plain)));
    // Samples that are refused are passed over, since only an accepted text has a meaningful count
    // of elements.
    for (const std::string &text : quillon::test::illFormedUtf8()) {
        if (foldRelativePath(towstring(text), components)) {
            EXPECT_LE(components.size(), text.size());
        }
    }
}

// The guards walk a path once: a relative path of as many elements as a path
// can hold (some of them existing folders, one a file) is settled at once,
// where a walk that starts over from the base at every element takes a
// quadratic count of file system calls.
TEST_F(PathUtils, GuardsSettleAPathOfManyElementsInOneWalk) {
    fs::create_directories(base_ / "a" / "a" / "a");
    write(base_ / "a" / "file", "f");
    // Steps through a regular file and back out, so the walk also meets an element that exists but
    // is no folder.
    std::string relative = "a/file/../";
    // The 1 is the separator after the base, and the 5 leaves room for one more "a/" and the final
    // "end", so the finished path still fits the limit.
    while (base_.native().size() + 1 + relative.size() + 5 <= platform::kMaxLocalPathBytes) {
        relative += "a/";
    }
    relative += "end";
    const auto started = std::chrono::steady_clock::now();
    fs::path result;
    ASSERT_TRUE(safeJoinPath(base_, fs::path(relative), result));
    EXPECT_EQ(result, getCanonicalPath(base_ / relative));
    EXPECT_TRUE(isPathUnderBase(base_, base_ / relative));
    // The path runs through "a/a", not "a/b", so the refusal also has to come from the single
    // walk.
    EXPECT_FALSE(isPathUnderBase(base_ / "a" / "b", base_ / relative));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The bound is generous on purpose: it should trip on a walk that grows quadratically, not on
    // a slow machine.
    EXPECT_LT(seconds, 20.0) << "the walk grows faster than the path";
}

// No name longer than the file system takes (255 bytes) and no path longer
// than it takes (4095 bytes) gets past a guard, counted in the bytes of the
// local form: a name of 86 CJK characters is 86 UTF-16 units but 258 bytes.
TEST_F(PathUtils, NamesAndPathsLongerThanTheSystemTakesAreRefused) {
    // 85 characters of three bytes are exactly 255 bytes, the longest name allowed; one more gives
    // 258.
    const std::u16string cjk85(85, u'\u4E2D'), cjk86(86, u'\u4E2D');
    // Bytes that are not UTF-8 must still count as one byte each after the trip through UTF-16.
    // Counted as U+FFFD, at three bytes each, this name would come to 765 and be refused.
    const std::u16string notUtf8 = platform::localPathToUtf16(std::string(255, '\xFF'));
    const struct {
        std::u16string name;
        bool safe;
    } names[] = {
        {std::u16string(255, u'n'), true},
        {std::u16string(256, u'n'), false},
        {cjk85, true},
        {cjk86, false},
        {notUtf8, true},
        {notUtf8 + u"x", false},
        {std::u16string(1 << 20, u'n'), false},
    };
    std::vector<std::u16string> components;
    for (const auto &c : names) {
        // Traces the length instead of the name, because the longest one has over a million units.
        SCOPED_TRACE(c.name.size());
        EXPECT_EQ(isSafeFileName(c.name), c.safe);
        // Each guard gets the name behind a folder, with a backslash here and a slash below, so
        // the limit is shown to apply to a single element and not just to a bare name.
        EXPECT_EQ(splitPeerRelativePath(u"dir\\" + c.name, components), c.safe);
        EXPECT_EQ(foldRelativePath(u"dir/" + c.name, components), c.safe);
        fs::path result;
        EXPECT_EQ(safeJoinPath(base_, platform::localPath(u"dir/" + c.name), result), c.safe);
    }

    // Paths: at the limit, one byte over it, and far beyond it.
    const auto elements = [](size_t bytes) {
        // Builds a relative path of exactly the given size from one-letter elements, so that no
        // name is too long and the path length alone decides. The loop stops at most one byte
        // short and a "b" fills the gap: 4 bytes give "a/a" and then "a/ab".
        std::string text;
        while (text.size() + 2 <= bytes) {
            text += text.empty() ? "a" : "/a";
        }
        return text + std::string(bytes - text.size(), 'b');
    };
    const std::string longest = elements(platform::kMaxLocalPathBytes);
    const std::string over = elements(platform::kMaxLocalPathBytes + 1);
    const std::string huge = elements(1 << 20);
    const std::u16string wideLongest = platform::localPathToUtf16(longest);
    EXPECT_TRUE(foldRelativePath(wideLongest, components));
    EXPECT_TRUE(splitPeerRelativePath(wideLongest, components));
    EXPECT_TRUE(isSafeRelativePath(longest));
    for (const std::string &path : {over, huge}) {
        SCOPED_TRACE(path.size());
        const std::u16string wide = platform::localPathToUtf16(path);
        EXPECT_FALSE(foldRelativePath(wide, components));
        EXPECT_FALSE(splitPeerRelativePath(wide, components));
        // Made into a path, text is split into its elements: not this text.
        EXPECT_TRUE(makePath(wide).empty());
    }
    EXPECT_NE(log().find("Failed to make path: a/a/a"), std::string::npos);
    // The longest refused text is a mebibyte, so logging it whole would go far beyond this bound.
    EXPECT_LT(log().size(), 2000u) << "the refused text is cut in the log";
    EXPECT_FALSE(isSafeRelativePath(over));
    fs::path result = "stale";
    EXPECT_FALSE(safeJoinPath(base_, over, result));
    EXPECT_TRUE(result.empty());
    EXPECT_FALSE(isPathUnderBase(base_, "/" + over));
    // 1,400 CJK characters are 4,200 bytes: over the limit in fewer units.
    EXPECT_FALSE(foldRelativePath(std::u16string(1400, u'\u4E2D'), components));
    // Joined below the base, the relative path must still fit as a whole.
    const std::string fitsAlone = elements(platform::kMaxLocalPathBytes - base_.native().size());
    // One byte less than the text above, to pay for the separator. With a base of 20 bytes and a
    // limit of 4095, the first text has 4075 bytes and joins to 4096, which is refused. This one
    // has 4074 and joins to exactly 4095.
    const std::string fitsJoined = elements(platform::kMaxLocalPathBytes - base_.native().size() - 1);
    EXPECT_FALSE(safeJoinPath(base_, fitsAlone, result));
    EXPECT_FALSE(isPathUnderBase(base_, base_ / fitsAlone));
    ASSERT_TRUE(safeJoinPath(base_, fitsJoined, result));
    EXPECT_EQ(result, base_ / fitsJoined);
    // What the join accepts, the check on finished paths has to accept as well, even at the limit.
    EXPECT_TRUE(isPathUnderBase(base_, result));
}

// A free name beside an existing one fits the file system too: the stem gives
// way, between characters, and the extension stays.
TEST_F(PathUtils, FreeSiblingNamesFitTheFileSystem) {
    std::string chinese; // 83 characters of three bytes: 253 bytes with ".txt"
    for (int i = 0; i < 83; ++i) {
        chinese += "\xE4\xB8\xAD";
    }
    // With ".bin" this makes 254 bytes. The four bytes of " (1)" would give 258, so three bytes of
    // the stem go and 247 remain.
    const std::string bytes(250, '\xFF');
    // The number takes four bytes, and the result may have at most 255. The Chinese name would
    // reach 257, two too many, but a whole character of three bytes is dropped, which leaves 82
    // characters and 254 bytes. Where the extension fills nearly the whole name, it cannot be
    // kept: the name is cut to 251 bytes and the number goes at the end.
    const struct {
        const char *what;
        std::string name;
        bool folder;
        std::string first;  // the free name while only the wanted one exists
        std::string second; // and once the first is taken too
    } cases[] = {
        {"plain", "a.txt", false, "a (1).txt", "a (2).txt"},
        {"a folder keeps its dot", "a.b", true, "a.b (1)", "a.b (2)"},
        {"a 255-byte file", std::string(251, 'n') + ".txt", false, std::string(247, 'n') + " (1).txt",
         std::string(247, 'n') + " (2).txt"},
        {"a 255-byte folder", std::string(255, 'd'), true, std::string(251, 'd') + " (1)",
         std::string(251, 'd') + " (2)"},
        {"cut between characters", chinese + ".txt", false, chinese.substr(0, 82 * 3) + " (1).txt",
         chinese.substr(0, 82 * 3) + " (2).txt"},
        {"bytes that are not UTF-8", bytes + ".bin", false, std::string(247, '\xFF') + " (1).bin",
         std::string(247, '\xFF') + " (2).bin"},
        {"an extension with no room beside it", "a." + std::string(253, 'e'), false,
         ("a." + std::string(253, 'e')).substr(0, 251) + " (1)",
         ("a." + std::string(253, 'e')).substr(0, 251) + " (2)"},
    };
    int index = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a folder of its own, so names taken by one case cannot change the free
        // names of another.
        const fs::path dir = base_ / std::to_string(++index);
        fs::create_directories(dir);
        const fs::path wanted = dir / c.name;
        // A name that is not taken comes back unchanged.
        ASSERT_EQ(freeSiblingName(wanted, c.folder), wanted);
        // Even the folder cases are blocked by a plain file: what counts is that the name exists.
        // The flag decides only whether a dot starts an extension.
        write(wanted, "taken");
        const fs::path first = freeSiblingName(wanted, c.folder);
        EXPECT_EQ(first, dir / c.first);
        ASSERT_FALSE(first.empty());
        EXPECT_LE(first.filename().native().size(), platform::kMaxLocalNameBytes);
        // Creating the file shows that the file system accepts the name, and it also takes that
        // name, which the check for the second one relies on.
        ASSERT_TRUE(std::ofstream(first).good()) << "the file system refuses " << first.filename().native().size();
        EXPECT_EQ(freeSiblingName(wanted, c.folder), dir / c.second);
    }
    // A wanted name the file system would refuse is cut before a number is tried.
    const fs::path tooLong = base_ / (std::string(300, 'l') + ".txt");
    // The stem is cut from 300 to 251 letters, which with ".txt" makes 255 bytes. The shortened
    // name is still free, so it gets no number.
    EXPECT_EQ(freeSiblingName(tooLong, false), base_ / (std::string(251, 'l') + ".txt"));
    write(base_ / (std::string(251, 'l') + ".txt"), "taken");
    // Now the shortened name is taken, and the number costs four more letters of the stem: 247 + 4
    // + 4 = 255.
    EXPECT_EQ(freeSiblingName(tooLong, false), base_ / (std::string(247, 'l') + " (1).txt"));
}

TEST_F(PathUtils, GetAllFilesWalksTheTreeOnly) {
    write(base_ / "a.txt", "a");
    write(base_ / "d/b.bin", "b");
    // Expected among the results, unlike "skip.lnk" next to it: the shortcut suffix is compared
    // with regard to case.
    write(base_ / "d/e/c.LNK", "c");
    write(base_ / "d/skip.lnk", "x");
    write(outside_ / "secret.txt", "s");
    write(outside_ / "deep/hidden.txt", "h");
    fs::create_symlink(outside_ / "secret.txt", base_ / "leak.txt");
    fs::create_directory_symlink(outside_, base_ / "outdir");
    // A link to a file within the tree is reported under its own name, while links that lead
    // outside are neither reported nor entered.
    fs::create_symlink(base_ / "a.txt", base_ / "d/alias.txt");
    std::map<std::string, std::string> seen;
    // Collected by relative path in a map, so the order of the walk does not matter. Returning
    // true asks for the next file.
    getAllFiles(base_.u16string(), [&](const fs::path &file, const fs::path &rel) {
        seen[rel.string()] = file.string();
        return true;
    });
    const std::map<std::string, std::string> expected{
        {"a.txt", (base_ / "a.txt").string()},
        {"d/b.bin", (base_ / "d/b.bin").string()},
        {"d/e/c.LNK", (base_ / "d/e/c.LNK").string()},
        {"d/alias.txt", (base_ / "d/alias.txt").string()},
    };
    EXPECT_EQ(seen, expected);
}

TEST_F(PathUtils, GetAllFilesQuietCasesAndAbort) {
    write(base_ / "one.txt", "1");
    write(base_ / "two.txt", "2");
    int calls = 0;
    auto count = [&](const fs::path &, const fs::path &) {
        ++calls;
        return true;
    };
    // A missing folder, a file in place of a folder and an empty visitor all end quietly, with no
    // call and no log entry.
    getAllFiles((base_ / "missing").u16string(), count);
    getAllFiles((base_ / "one.txt").u16string(), count);
    getAllFiles(base_.u16string(), FileVisitor());
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(log(), "");
    // Returning false stops the walk after one of the two files. The test counts calls and does
    // not name the file, because directory order is not fixed.
    getAllFiles(base_.u16string(), [&](const fs::path &, const fs::path &) {
        ++calls;
        return false;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(capture_.has("info", "abort")) << log();
}

TEST_F(PathUtils, FileFacts) {
    write(base_ / "empty", "");
    write(base_ / "abc", "abc");
    EXPECT_EQ(calculateFileMD5((base_ / "empty").u16string()), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(calculateFileMD5((base_ / "abc").u16string()), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(getFileSize(base_ / "abc"), 3u);
    EXPECT_EQ(log(), "");

    // 2024-03-02 09:05:07 UTC is 13,353,843,907 s after 1601-01-01.
    const auto when = fs::file_time_type::clock::now() +
                      std::chrono::duration_cast<fs::file_time_type::duration>(
                          std::chrono::system_clock::from_time_t(1709370307) - std::chrono::system_clock::now()) +
                      std::chrono::milliseconds(400);
    // The epoch of the file clock depends on the library, so the time is expressed as an offset
    // between the current times of both clocks. The extra 400 ms put it well inside the second, so
    // the short gap between the two clock readings cannot push it into a neighbouring one.
    fs::last_write_time(base_ / "abc", when);
    // A tolerance of zero demands the exact second; the fraction is dropped. A double holds whole
    // numbers of this size exactly.
    EXPECT_NEAR(static_cast<double>(getFileLastWriteTime(base_ / "abc")), 13353843907.0, 0.0);

    // A missing file gives 0 here without a log entry, unlike the size and digest calls below.
    EXPECT_EQ(getFileLastWriteTime(base_ / "missing"), 0);
    EXPECT_EQ(log(), "");
    // A size of 0 is also what an empty file has, so only the log entry tells a failure apart.
    EXPECT_EQ(getFileSize(base_ / "missing"), 0u);
    EXPECT_NE(log().find("Failed to get file size for path: "), std::string::npos);
    EXPECT_EQ(calculateFileMD5((base_ / "missing").u16string()), "");
    EXPECT_NE(log().find("Failed to open file: "), std::string::npos);

    // A folder has no digest, not the digest of no bytes.
    fs::create_directories(base_ / "folder");
    EXPECT_EQ(calculateFileMD5((base_ / "folder").u16string()), "");
    EXPECT_NE(log().find("Failed to open file: " + (base_ / "folder").string()), std::string::npos);
}

TEST(KnownFolders, ComeFromTheHostAndDownloadPathFollowsTheExecutable) {
    const std::u16string downloads = getKnownFolderPath(platform::KnownFolder::Downloads);
    EXPECT_FALSE(downloads.empty());
    // A search limited to position 0 tests for a prefix: the folder must lie inside the temporary
    // system root, not in the real home folder.
    EXPECT_TRUE(fs::path(downloads).string().rfind(quillon::test::currentSysroot().string(), 0) == 0);
    // Drops the program name and the folder holding it, then adds "Download". For "/app" the
    // parent is the root, which is its own parent, so the result stays directly under it.
    EXPECT_EQ(utils_detail::downloadPathForExecutable("/opt/App/bin/app"), fs::path("/opt/App/Download"));
    EXPECT_EQ(utils_detail::downloadPathForExecutable("/app"), fs::path("/Download"));
    EXPECT_EQ(utils_detail::downloadPathForExecutable(fs::path()), fs::path("."));
    EXPECT_EQ(getDefaultDownloadPath(), quillon::test::testBinDir().parent_path() / "Download");
}

} // namespace

// Peer paths are handled as text, because the local path type would not split them at backslashes.
TEST(PeerPaths, JoinAndRootTable) {
    const struct {
        const char16_t *base, *name, *joined;
    } joins[] = {
        {u"D:\\dir", u"a.txt", u"D:\\dir\\a.txt"},
        {u"D:\\", u"a.txt", u"D:\\a.txt"},
        {u"D:/dir/", u"a.txt", u"D:/dir/a.txt"},
        {u"", u"a.txt", u"a.txt"},
    };
    // A backslash is put in between unless the base is empty or already ends in a separator of
    // either kind, so "D:/dir/" keeps its slash.
    for (const auto &c : joins) {
        EXPECT_EQ(joinPeerPath(c.base, c.name), c.joined);
    }
    const struct {
        const char16_t *in, *out;
    } roots[] = {
        {u"D:", u"D:\\"},
        {u"D:\\", u"D:\\"},
        {u"D:dir", u"D:\\dir"},
        {u"D:\\dir", u"D:\\dir"},
        {u"\\\\host", u"\\\\host\\"},
        {u"\\\\host\\share", u"\\\\host\\share"},
        {u"\\\\?\\D:", u"\\\\?\\D:"},
        {u"dir", u"dir"},
        {u"", u""},
    };
    // A drive without a separator after the colon means its current folder on Windows, so "D:dir"
    // is turned into "D:\dir". A bare host gets a closing backslash, while a host with a share, a
    // device form and a plain name stay as they are.
    for (const auto &c : roots) {
        EXPECT_EQ(rootedPeerPath(c.in), c.out) << fs::path(std::u16string(c.in)).string();
    }
}

TEST(PeerPaths, SplitRelativeRefusesWhatCouldLeaveTheFolder) {
    std::vector<std::u16string> parts;
    ASSERT_TRUE(splitPeerRelativePath(u"dir\\sub/a.txt", parts));
    EXPECT_EQ(parts, (std::vector<std::u16string>{u"dir", u"sub", u"a.txt"}));

    for (const char16_t *bad : {u"", u"\\dir\\a", u"/etc/passwd", u"dir\\..\\..\\a", u"..", u"dir\\\\a", u"dir\\",
                                u"C:\\a", u"C:a", u"dir\\a:stream", u"dir\\NUL"}) {
        // A leftover element shows that a refusal empties the list, so no partly split path
        // remains for the caller.
        parts = {u"stale"};
        EXPECT_FALSE(splitPeerRelativePath(bad, parts)) << fs::path(std::u16string(bad)).string();
        EXPECT_TRUE(parts.empty());
    }
}
