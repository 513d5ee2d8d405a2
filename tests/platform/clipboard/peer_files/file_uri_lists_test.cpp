/*
 * Runs clipboard file lists through the parser and the writer, in both the URI list form and
 * GNOME's copied-files form. Text goes in and comes out as UTF-16 paths plus one refusal string
 * for each URI turned down; local paths go in and come out as escaped text, which is then parsed
 * again. Tables drive the tests, with a null pointer in a row choosing which checks apply. The
 * paths named are not created here, so the results rest on the text alone.
 */
#include <gtest/gtest.h>

#include "platform/clipboard/peer_files/file_uri_lists.h"
#include "platform/local_names.h"
#include "platform/shell_formats.h"

namespace {

TEST(FileUriLists, LocalFileUrisBecomePathsAndEverythingElseIsRefusedWithAReason) {
    // Escapes are decoded before the path elements are judged, so %2E%2E is refused just like a
    // written "..", and %00 counts as a NUL. Decoding happens once: "space%25.txt" becomes
    // "space%.txt". An escaped byte that is not UTF-8 is kept as one unit, 0xDC00 plus the byte,
    // so %FF gives 0xDCFF.
    const struct {
        const char *uri;
        const char16_t *path; // nullptr: refused
        // A part of the refusal text, looked for anywhere in it; read only when path is null.
        const char *reason;
    } cases[] = {
        {"file:///home/me/a.txt", u"/home/me/a.txt", nullptr},
        {"file://localhost/home/me/b.txt", u"/home/me/b.txt", nullptr},
        {"file:///home/me/with%20space%25.txt", u"/home/me/with space%.txt", nullptr},
        {"file:///tmp/%E4%B8%AD%E6%96%87", u"/tmp/\u4E2D\u6587", nullptr},
        {"file:///tmp/%E4%B8%AD", u"/tmp/\u4E2D", nullptr},
        {"file:///tmp/\xE4\xB8\xAD", u"/tmp/\u4E2D", nullptr}, // raw UTF-8, as some programs write it
        {"file:///tmp/a%5Cb", u"/tmp/a\\b", nullptr},          // a local name; what the peer may get is the builder's
        {"http://example.com/a.txt", nullptr, "not a local file URI"},
        {"sftp://host/x", nullptr, "not a local file URI"},
        {"file://otherhost/x", nullptr, "another host"},
        {"file:///tmp/a%00b", nullptr, "NUL"},
        {"file:///tmp/%FF%FE", u"/tmp/\xDCFF\xDCFE", nullptr}, // the name's own bytes (local_names.h)
        {"file:relative/x", nullptr, "not an absolute path"},
        {"file:///tmp/x?y=1", nullptr, "query"},
        {"/tmp/plain", nullptr, "not a local file URI"},
        {"file:///tmp/a b", nullptr, "not a valid URI"},
        // The peer gets the last element as the name: it must be one.
        {"file:///tmp/..", nullptr, "\"..\" element"},
        {"file:///tmp/%2E%2E", nullptr, "\"..\" element"},
        {"file:///tmp/%2e%2e/etc", nullptr, "\"..\" element"},
        {"file:///tmp/.", nullptr, "\"..\" element"},
        // A trailing "/" names the folder (as file managers write folders);
        // one only, and the rest still has to be a plain path.
        {"file:///tmp/dir/", u"/tmp/dir", nullptr},
        {"file://localhost/tmp/dir/", u"/tmp/dir", nullptr},
        {"file:///tmp/%E4%B8%AD/", u"/tmp/\u4E2D", nullptr},
        {"file:///tmp/dir//", nullptr, "an empty"},
        {"file:///tmp/../", nullptr, "\"..\" element"},
        {"file:///tmp/./", nullptr, "\"..\" element"},
        {"file:///", nullptr, "an empty"},
        {"file:////", nullptr, "an empty"},
        {"file://localhost/", nullptr, "an empty"},
        {"file:////etc/hostname", nullptr, "an empty"},
        {"file:///tmp//x", nullptr, "an empty"},
        // A raw byte that is not UTF-8 would be read as U+FFFD: another file.
        {"file:///tmp/\xFF", nullptr, "URI that is not UTF-8"},
        {"file:///tmp/a\xC3", nullptr, "URI that is not UTF-8"},
    };
    for (const auto &c : cases) {
        const platform::FileUriParse parse = platform::parseUriList(std::string(c.uri) + "\r\n");
        if (c.path) {
            // Stops the test before paths[0] is read from an empty vector; the message shows the
            // parser's own refusal if there is one.
            ASSERT_EQ(parse.paths.size(), 1u) << c.uri << (parse.refused.empty() ? "" : parse.refused[0]);
            EXPECT_EQ(parse.paths[0], c.path) << c.uri;
        } else {
            EXPECT_TRUE(parse.paths.empty()) << c.uri;
            ASSERT_EQ(parse.refused.size(), 1u) << c.uri;
            EXPECT_NE(parse.refused[0].find(c.reason), std::string::npos) << parse.refused[0];
            // rfind from position 0 can match only at the start, so the refusal has to begin with
            // the URI as it was written, escapes still undecoded.
            EXPECT_EQ(parse.refused[0].rfind(c.uri, 0), 0u);
        }
    }
}

TEST(FileUriLists, BothFormsToDropFilesAndBack) {
    // Every row gives these same two paths, in this order, whatever its line breaks, verb or
    // trailing slashes.
    const std::vector<std::u16string> expected{u"/srv/a", u"/srv/b c"};
    const struct {
        const char *target;
        std::string text;
        size_t refused;
    } forms[] = {
        {platform::kUriListTarget, "# a comment\r\nfile:///srv/a\r\n\r\nfile:///srv/b%20c\r\nhttp://x/y\r\n", 1},
        {platform::kUriListTarget, "file:///srv/a\nfile:///srv/b%20c", 0}, // LF alone and no final break
        {platform::kGnomeCopiedFilesTarget, "copy\nfile:///srv/a\nfile:///srv/b%20c", 0},
        {platform::kGnomeCopiedFilesTarget, "cut\nfile:///srv/a\nfile:///srv/b%20c\n", 0},
        {platform::kUriListTarget, "file:///srv/a/\r\nfile:///srv/b%20c/\r\n", 0}, // folders written with "/"
        {platform::kGnomeCopiedFilesTarget, "copy\nfile:///srv/a/\nfile:///srv/b%20c", 0},
    };
    for (const auto &f : forms) {
        // A new vector for each row keeps the count below from including an earlier row's
        // refusals.
        std::vector<std::string> refused;
        const auto block = platform::dropFilesFromFileList(f.target, f.text, &refused);
        ASSERT_TRUE(block) << f.text;
        // Decoding the block again compares the paths it carries, not its byte layout.
        EXPECT_EQ(platform::decodeDropFiles(*block), expected) << f.text;
        EXPECT_EQ(refused.size(), f.refused) << f.text;
    }
    std::vector<std::string> refused;
    // The first line must be one of the two verbs: with "move" the whole text is refused, though
    // its URI is a good one.
    EXPECT_FALSE(platform::dropFilesFromFileList(platform::kGnomeCopiedFilesTarget, "move\nfile:///srv/a", &refused));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("\"copy\" or \"cut\""), std::string::npos);
    // When no URI is left the result is empty, not a block that lists no files.
    EXPECT_FALSE(platform::dropFilesFromFileList(platform::kUriListTarget, "http://x/y\r\n", &refused));
    // The target alone decides the form: text that would pass as a URI list gives nothing under
    // another target.
    EXPECT_FALSE(platform::dropFilesFromFileList("text/plain", "file:///srv/a", &refused));

    // These names need escaping: U+4E2D is E4 B8 AD in UTF-8 and becomes %E4%B8%AD, the space
    // becomes %20, and "%" becomes %25 so that "a%b" is not read back as an escape.
    const std::vector<std::filesystem::path> mount{"/run/user/0/quillon-peer-files/7/offer-1/\u4E2D \u6587",
                                                   "/run/user/0/quillon-peer-files/7/offer-1/a%b.txt"};
    const std::string list = platform::uriListFromPaths(mount);
    // Each line of the URI list ends with CRLF, the last one too.
    EXPECT_EQ(list, "file:///run/user/0/quillon-peer-files/7/offer-1/%E4%B8%AD%20%E6%96%87\r\n"
                    "file:///run/user/0/quillon-peer-files/7/offer-1/a%25b.txt\r\n");
    const std::string gnome = platform::gnomeCopiedFilesFromPaths(mount);
    // Here LF stands between the lines and none follows the last, unlike the URI list above.
    EXPECT_EQ(gnome, "copy\nfile:///run/user/0/quillon-peer-files/7/offer-1/%E4%B8%AD%20%E6%96%87\n"
                     "file:///run/user/0/quillon-peer-files/7/offer-1/a%25b.txt");
    const std::vector<std::u16string> back{u"/run/user/0/quillon-peer-files/7/offer-1/\u4E2D \u6587",
                                           u"/run/user/0/quillon-peer-files/7/offer-1/a%b.txt"};
    EXPECT_EQ(platform::parseUriList(list).paths, back);
    EXPECT_EQ(platform::parseGnomeCopiedFiles(gnome).paths, back);
}

// What this program offers reads back as the same files: a path written with a
// leading "//" must not become a host, nor a byte that is not UTF-8 another name.
TEST(FileUriLists, OfferedPathsReadBackAsTheSameFiles) {
    const struct {
        const char *path;
        // Where this is null only the reading back is checked; a "?" left unescaped there would be
        // refused as a query.
        const char *uri; // nullptr: any escaping that reads back
        const char *back;
    } cases[] = {
        {"//etc/hostname", "file:///etc/hostname", "/etc/hostname"},
        {"/srv//a///b", "file:///srv/a/b", "/srv/a/b"},
        {"/srv/a:b;c=d#e?f", nullptr, "/srv/a:b;c=d#e?f"},
        {"/srv/x\xFFy", "file:///srv/x%FFy", "/srv/x\xFFy"}, // its own bytes, not U+FFFD
    };
    for (const auto &c : cases) {
        const std::string list = platform::uriListFromPaths({c.path});
        if (c.uri) {
            EXPECT_EQ(list, std::string(c.uri) + "\r\n") << c.path;
            EXPECT_EQ(platform::gnomeCopiedFilesFromPaths({c.path}), std::string("copy\n") + c.uri) << c.path;
        }
        const platform::FileUriParse parse = platform::parseUriList(list);
        if (c.back) {
            // The parser returns UTF-16, so the expected bytes are converted too; the byte 0xFF,
            // written as %FF, is compared as the unit 0xDCFF.
            EXPECT_EQ(parse.paths, std::vector<std::u16string>{platform::localPathToUtf16(c.back)}) << c.path;
        } else {
            EXPECT_TRUE(parse.paths.empty()) << c.path;
        }
    }
}

} // namespace
