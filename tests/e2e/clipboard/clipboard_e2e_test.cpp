// The program's clipboard on an X display: the peer's text (command 11 of the
// stand-in service) is what another program pastes, another program's copy
// reaches the service as command 16, the program's own offer does not come
// back, and quitting while it owns the clipboard leaves no paste waiting.
#include <chrono>
#include <cstdlib>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <gtest/gtest.h>

#include "lite_process.h"
#include "platform/service_control.h"
#include "support/stand_in_process.h"
#include "support/xvfb_display.h"

namespace {

using namespace std::chrono_literals;
using quillon::test::LiteProcess;
using quillon::test::StandInProcess;

struct Paste {
    int exitCode = -1;
    std::string text;
};

class ClipboardE2eTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(x_.display().empty()) << "Xvfb did not start"; }
    void TearDown() override {
        platform::serviceControlManager().control("QuillonLiteService", 134);
        [[maybe_unused]] const bool stopped = QTest::qWaitFor(
            [] {
                platform::ServiceStatus status;
                return platform::serviceControlManager().queryStatus("QuillonLiteService", &status) != 0 ||
                       status.state == platform::ServiceState::Stopped;
            },
            10000);
    }

    // The program on the test's display, as a person's desktop runs it (not offscreen).
    bool startProgram(LiteProcess &app) {
        const std::string qpa = std::getenv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "";
        const std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
        setenv("DISPLAY", x_.display().c_str(), 1);
        unsetenv("QT_QPA_PLATFORM");
        // The keymap library of Qt's X11 platform reads past a string it
        // duplicates (strndup of a length-counted name), which the strict
        // string checks report; the check stays on for our own code everywhere else.
        setenv("ASAN_OPTIONS", (asan + ":strict_string_checks=0").c_str(), 1);
        const bool started = app.start();
        setenv("QT_QPA_PLATFORM", qpa.c_str(), 1);
        setenv("ASAN_OPTIONS", asan.c_str(), 1);
        return started && app.waitForLog("desktop clipboard: X11 CLIPBOARD selection on " + x_.display()) &&
               app.waitForLog("ZqLiteApplication: IPC Connected to Server");
    }

    Paste xclip(const QStringList &arguments, const std::string &input = {}) {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", QString::fromStdString(x_.display()));
        process.setProcessEnvironment(environment);
        process.start("xclip", QStringList{"-selection", "clipboard"} + arguments);
        if (arguments.contains("-i")) {
            process.write(input.data(), static_cast<qint64>(input.size()));
            process.closeWriteChannel();
        }
        Paste paste;
        if (!process.waitForFinished(20000)) {
            process.kill();
            process.waitForFinished();
            return paste;
        }
        paste.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
        paste.text = process.readAllStandardOutput().toStdString();
        return paste;
    }

    static std::vector<std::string> textsSent(const StandInProcess &standIn) {
        std::vector<std::string> texts;
        for (const QJsonObject &line : standIn.recorded()) {
            if (line.value("cmd").toInt() == 16) {
                texts.push_back(line.value("data").toString().toStdString());
            }
        }
        return texts;
    }

    quillon::test::XvfbDisplay x_;
};

TEST_F(ClipboardE2eTest, PeerTextIsPastedAndLocalCopiesReachTheServiceWithoutEcho) {
    const std::string peerText = "peer \xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80";
    StandInProcess standIn;
    QJsonObject push{{"cmd", 11}, {"data", QString::fromLatin1(QByteArray::fromStdString(peerText).toBase64())}};
    standIn.setScript(QJsonObject{{"on_connect", QJsonArray{push}}});
    ASSERT_TRUE(standIn.install());
    LiteProcess app;
    ASSERT_TRUE(startProgram(app)) << app.logText();

    Paste pasted;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            pasted = xclip({"-o", "-t", "UTF8_STRING"});
            return pasted.exitCode == 0;
        },
        20000));
    EXPECT_EQ(peerText, pasted.text);

    // A copy in another program: its text goes to the service as it stands.
    const std::string local = "local \xE4\xB8\x96\xE7\x95\x8C copy";
    ASSERT_EQ(0, xclip({"-i"}, local).exitCode);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !textsSent(standIn).empty(); }, 20000));
    // The peer's text, set by the program itself, never came back.
    EXPECT_EQ(std::vector<std::string>{local}, textsSent(standIn)) << app.logText();

    app.sendTerminate();
    EXPECT_EQ(0, app.waitForExit(30s)) << app.logText();
}

TEST_F(ClipboardE2eTest, QuittingWhileOwningTheClipboardLeavesNoPasteWaiting) {
    StandInProcess standIn;
    QJsonObject push{{"cmd", 11}, {"data", QString::fromLatin1(QByteArray("owned").toBase64())}};
    standIn.setScript(QJsonObject{{"on_connect", QJsonArray{push}}});
    ASSERT_TRUE(standIn.install());
    LiteProcess app;
    ASSERT_TRUE(startProgram(app)) << app.logText();
    ASSERT_TRUE(QTest::qWaitFor([&] { return xclip({"-o"}).text == "owned"; }, 20000));
    app.sendTerminate();
    EXPECT_EQ(0, app.waitForExit(30s)) << app.logText();
    // Nobody owns the clipboard any more: the paste ends at once, refused.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(0, xclip({"-o"}).exitCode);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

} // namespace
