#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/autostart_entry.h"
#include "support/temp_sysroot.h"

namespace {

TEST(AutostartEntry, ExecLinesQuoteWhatTheDesktopWouldReadOtherwise) {
    struct Case {
        const char *program;
        std::vector<std::string> arguments;
        const char *exec;
    };
    for (const Case &c : std::vector<Case>{{"/usr/bin/prog", {"--auto-run"}, R"("/usr/bin/prog" "--auto-run")"},
                                           {"/opt/my apps/prog", {}, R"("/opt/my apps/prog")"},
                                           {"/opt/a\"b`c$d\\e/prog", {}, R"("/opt/a\"b\`c\$d\\e/prog")"},
                                           {"/opt/100%/prog", {"%u"}, R"("/opt/100%%/prog" "%%u")"}}) {
        SCOPED_TRACE(c.program);
        EXPECT_EQ(platform::autostart::execLine(c.program, c.arguments), c.exec);
    }
    std::string error;
    // The written file keeps the escapes (the key file doubles the backslashes).
    ASSERT_TRUE(platform::autostart::write("Odd", "Odd", "/opt/a\\b/prog", {}, error)) << error;
    std::ifstream in(platform::autostart::entryPath("Odd"));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(R"(Exec="/opt/a\\\\b/prog")"), std::string::npos) << text;
    EXPECT_TRUE(platform::autostart::isEnabled("Odd"));
    // Names that would leave the folder, and relative programs, are refused.
    EXPECT_FALSE(platform::autostart::write("../x", "x", "/usr/bin/prog", {}, error));
    EXPECT_FALSE(platform::autostart::write("x", "x", "prog", {}, error));
    EXPECT_FALSE(platform::autostart::isEnabled("../x"));
    EXPECT_TRUE(platform::autostart::remove("Odd", error));
    EXPECT_TRUE(platform::autostart::remove("Odd", error)); // gone is gone
    EXPECT_FALSE(platform::autostart::isEnabled("Odd"));
}

// Desktops skip an entry that is not UTF-8 text: one written for such a path
// would say "on" and never start the program. It is refused with the reason,
// and the entry there before stays as it was.
TEST(AutostartEntry, TextThatIsNotUtf8IsRefusedAndTheOldEntryStays) {
    std::string error;
    ASSERT_TRUE(platform::autostart::write("Prog", "Prog", "/usr/bin/prog", {"--auto-run"}, error)) << error;
    const auto read = [] {
        std::ifstream in(platform::autostart::entryPath("Prog"));
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::string before = read();
    struct Case {
        std::string program, name, argument, reason;
    };
    for (const Case &c :
         std::vector<Case>{{"/opt/caf\xe9/prog", "Prog", "--auto-run", "the program path is not UTF-8"},
                           {"/opt/\xff\xfe/prog", "Prog", "--auto-run", "the program path is not UTF-8"},
                           // The same path as Qt hands it over (QFile::decodeName): U+FFFD for the byte.
                           {"/opt/caf\xef\xbf\xbd/prog", "Prog", "--auto-run", "the program path was not UTF-8"},
                           {"/usr/bin/other", "Pr\xc3og", "--auto-run", "the name is not UTF-8"},
                           {"/usr/bin/other", "Prog", "--auto-\x80run", "an argument is not UTF-8"},
                           {"/usr/bin/other", "Prog", std::string("--auto\0run", 10), "an argument is not UTF-8"}}) {
        SCOPED_TRACE(c.program + " " + c.name);
        error.clear();
        EXPECT_FALSE(platform::autostart::write("Prog", c.name, c.program, {c.argument}, error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(read(), before);
        EXPECT_TRUE(platform::autostart::isEnabled("Prog"));
    }
    // UTF-8 beyond ASCII is text like any other.
    ASSERT_TRUE(platform::autostart::write("Prog", "Prog", "/opt/caf\xc3\xa9/prog", {}, error)) << error;
    EXPECT_NE(read().find("Exec=\"/opt/caf\xc3\xa9/prog\""), std::string::npos) << read();
}

} // namespace
