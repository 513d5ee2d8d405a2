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

} // namespace
