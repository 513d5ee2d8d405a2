#pragma once

// What every desktop clipboard end-to-end test needs: an X server of its own,
// the real program on it against the stand-in service, xclip as the other
// program, and the stand-in's record of the clipboard protocol.
//
//   class MyTest : public quillon::test::ClipboardE2eFixture {};
//   TEST_F(MyTest, ...) {
//       StandInProcess standIn;
//       standIn.setScript(...);
//       ASSERT_TRUE(standIn.install());
//       LiteProcess app;
//       ASSERT_TRUE(startProgram(app)) << app.logText();
//       EXPECT_EQ("text", xclip({"-o", "-t", "UTF8_STRING"}).text);
//   }
#include <filesystem>
#include <string>
#include <vector>

#include <QJsonObject>
#include <QProcessEnvironment>
#include <QStringList>
#include <gtest/gtest.h>

#include "lite_process.h"
#include "support/stand_in_process.h"
#include "support/xvfb_display.h"

namespace quillon::test {

// What a run of xclip printed and how it ended (-1: did not end in time,
// -2: crashed).
struct Paste {
    int exitCode = -1;
    std::string text;
};

class ClipboardE2eFixture : public ::testing::Test {
protected:
    void SetUp() override;
    // Stops the service the test registered, so the next test starts its own.
    void TearDown() override;

    // The program on the test's display, as a person's desktop runs it (not
    // offscreen), with `environment` beside that in its own environment; true
    // once it owns the desktop clipboard and reached the service.
    bool startProgram(LiteProcess &app, LiteProcess::Environment environment = {});

    // The environment of another program on the test's display.
    QProcessEnvironment displayEnvironment() const;
    // The same for a Qt program (qt_copier) on the display's own platform.
    QProcessEnvironment qtProgramEnvironment() const;
    // xclip on the CLIPBOARD selection; input is written to it under "-i".
    Paste xclip(const QStringList &arguments, const std::string &input = {});
    // Waits until the clipboard offers this target.
    bool waitForTarget(const std::string &target);

    // The texts of command 16, up to the terminating zero the engine keeps
    // with the block it read.
    static std::vector<std::string> textsSent(const StandInProcess &standIn);
    // The stand-in's records of one kind of the clipboard protocol ("asked", "data", ...).
    static std::vector<QJsonObject> clipRecords(const StandInProcess &standIn, const char *kind);
    // A format of the peer's offer in the stand-in's script.
    static QJsonObject offered(int id, const std::string &name, const std::string &bytes);

    // Why the peer's files cannot be mounted on this host (no /dev/fuse this
    // user can open, no fusermount3); empty when they can.
    static std::string fuseMissing();

    // The stand-in service sends the next of its script's "pushes" (true once
    // it took the order; the push follows at once).
    static bool pushFromThePeer();

    // The engine waits this long for the peer instead of its 30 s.
    static constexpr int kPeerTimeoutMs = 2000;
    static void shortenPeerTimeout(int timeoutMs = kPeerTimeoutMs);

    XvfbDisplay x_;
};

// A file of these bytes, its folders made first.
void writeFile(const std::filesystem::path &file, const std::string &bytes);
// A fresh, empty folder of the test's sysroot (the name is UTF-8).
std::filesystem::path freshSysrootFolder(const std::string &name);

} // namespace quillon::test
