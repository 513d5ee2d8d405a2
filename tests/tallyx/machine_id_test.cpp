/*
 * Tests how a helper program's output is read, how a machine id is chosen from such sources, and
 * the text of the host's version. The programs are ordinary ones such as printf, and the id
 * sources are passed in as functions, so only one test depends on what the host itself answers.
 */
#include <gmock/gmock.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "support/temp_sysroot.h"
#include "tallyx/platform_utils.h"

namespace tallyx {
namespace {

constexpr const char *kUuid = "4C4C4544-0047-3410-8051-B2C04F4A3132";

TEST(TallyxCommandOutput, DropsTheHeadingAndTrims) {
    // printf expands the escapes itself. The first line is dropped as a heading, and the spaces
    // and line ends around the rest are trimmed away.
    EXPECT_EQ(runCommandOutput({"printf", "UUID  \\r\\n  %s  \\r\\n\\r\\n", kUuid}), kUuid);
    EXPECT_EQ(runCommandOutput({"printf", "heading\\nline one\\nline two\\n"}), "line one\nline two");
    EXPECT_EQ(runCommandOutput({"printf", "heading only\\n"}), "");
    // Without a line feed there is no end of the heading to find, which raises out_of_range; a
    // program that prints nothing ends the same way.
    EXPECT_THROW(runCommandOutput({"printf", "no line feed"}), std::out_of_range);
    EXPECT_THROW(runCommandOutput({"true"}), std::out_of_range);
    // Standard error is captured like the output.
    EXPECT_EQ(runCommandOutput({"sh", "-c", "echo head; echo value >&2"}), "value");
}

TEST(TallyxCommandOutput, ProgramsThatCannotRunOrHangGiveNothing) {
    EXPECT_EQ(runCommandOutput({"/nonexistent/program"}), "");
    const auto start = std::chrono::steady_clock::now();
    // The second argument limits the wait. The bound of 10 s is far below the 30 s sleep, yet
    // leaves room for a slow machine.
    EXPECT_EQ(runCommandOutput({"sleep", "30"}, 200), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(TallyxMachineId, TakesTheFirstSourceThatGivesAUuid) {
    const std::string guid = "0d9e6a2f-8c41-4f0e-9d2b-7a51c3e4f610";
    auto text = [](std::string value) { return [value] { return value; }; };
    auto raise = [] { return []() -> std::string { throw std::out_of_range("no line feed"); }; };
    EXPECT_EQ(machineIdFrom(text(kUuid), text(guid)), std::string("BU-") + kUuid);
    EXPECT_EQ(machineIdFrom(text(""), text(guid)), "MG-" + guid);
    // Text that is not shaped like a UUID counts as no answer, as does a source that throws, so
    // the second source is asked.
    EXPECT_EQ(machineIdFrom(text("head: cannot open '/sys/class/dmi/id/product_uuid'"), text(guid)), "MG-" + guid);
    EXPECT_EQ(machineIdFrom(raise(), text(guid)), "MG-" + guid);
    const std::string random = machineIdFrom(text(""), text(""));
    ASSERT_EQ(random.rfind("RD-", 0), 0u);
    EXPECT_TRUE(isUuidShaped(random.substr(3)));
    EXPECT_NE(random, machineIdFrom(text(""), text("")));
}

TEST(TallyxMachineId, OnThisHostIsAPrefixedUuid) {
    const std::string id = machineId();
    // Three characters of prefix and 36 of UUID make 39.
    ASSERT_GE(id.size(), 39u);
    EXPECT_THAT(id, ::testing::MatchesRegex("(BU|MG|RD)-.*"));
    EXPECT_TRUE(isUuidShaped(id.substr(3))) << id;
}

TEST(TallyxOsVersion, MajorAndMinorOfTheHostOrUnknown) {
    const auto hostIni = quillon::test::currentSysroot() / "host.ini";
    {
        // The enclosing scope closes the stream, so the text is in the file before osVersionText
        // reads it.
        std::ofstream out(hostIni);
        out << "[host]\nos_version=6.1.7601\n";
    }
    EXPECT_EQ(osVersionText(), "6.1");
    {
        // Opening the file again empties it, so no os_version is left from the first part.
        std::ofstream out(hostIni);
        out << "[host]\nunavailable=RtlGetVersion\n";
    }
    EXPECT_EQ(osVersionText(), "unknown");
}

} // namespace
} // namespace tallyx
