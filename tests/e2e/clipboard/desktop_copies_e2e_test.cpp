// Copies between two other programs of the desktop while the program follows
// the clipboard for the peer: a large text still reaches its reader whole, and
// the program takes of it only what its notice to the service can carry until
// the peer asks for more.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <unistd.h>

#include <QJsonObject>
#include <QProcess>
#include <QTest>
#include <gtest/gtest.h>

#include "clipboard_e2e_fixture.h"
#include "platform/clipboard/x11/x11_clipboard.h"
#include "support/file_bytes.h"
#include "support/large_text.h"

namespace {

using namespace std::chrono_literals;
using quillon::test::LiteProcess;
using quillon::test::StandInProcess;

// The bytes a process has read so far, from files, pipes and its X connection alike.
long long bytesRead(uint32_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long long value = -1;
    while (io >> key >> value) {
        if (key == "rchar:") {
            return value;
        }
    }
    return -1;
}

class DesktopCopiesE2eTest : public quillon::test::ClipboardE2eFixture {};

// A Qt owner gives an INCR transfer up when its reader leaves a piece unread
// for five seconds, and xclip, which has no time-out of its own, then waits for
// the next piece for ever. On a loaded machine a paste can stall so: it is
// asked again, as a person would, a few times. A paste is stalled when xclip
// reads nothing for half a minute, which covers the owner's conversion of the
// whole text before its first answer.
constexpr int kMostStalls = 3;

bool pasteEnds(QProcess &reader) {
    using Clock = std::chrono::steady_clock;
    long long read = -1;
    auto progressed = Clock::now();
    while (!reader.waitForFinished(500)) {
        const long long now = bytesRead(static_cast<uint32_t>(reader.processId()));
        if (now != read) {
            read = now;
            progressed = Clock::now();
        } else if (Clock::now() - progressed > 30s) {
            return false;
        }
    }
    return true;
}

// 64 MiB copied by xclip, then by a Qt program, pasted by another xclip, ten
// times each while the program runs: every paste is whole, the peer is
// offered the text, and the program reads no more of it than its notice
// could carry, which a text this long never fills (the peer asks for the
// whole when it wants it).
TEST_F(DesktopCopiesE2eTest, ALargeCopyBetweenTwoProgramsArrivesWholeAndTheProgramReadsOnlyANoticeOfIt) {
    const std::string large = quillon::test::largeLinedText(64u << 20);
    const std::string source = ::testing::TempDir() + "/large_copy_" + std::to_string(::getpid()) + ".txt";
    const std::string pasted = ::testing::TempDir() + "/large_paste_" + std::to_string(::getpid()) + ".txt";
    quillon::test::writeBytes(source, large);
    StandInProcess standIn;
    // The clipboard peer records the program's offers and asks for nothing.
    standIn.setScript(QJsonObject{{"clipboard_peer", QJsonObject{}}});
    ASSERT_TRUE(standIn.install());
    LiteProcess app;
    ASSERT_TRUE(startProgram(app)) << app.logText();

    struct Owner {
        const char *name;
        QString program;
        QStringList arguments;
        QProcessEnvironment environment;
    };
    const Owner owners[] = {
        {"xclip", "xclip", {"-selection", "clipboard", "-i", "-quiet", QString::fromStdString(source)},
         displayEnvironment()},
        {"Qt program", QT_COPIER, {"--file", QString::fromStdString(source)}, qtProgramEnvironment()},
    };
    size_t offers = clipRecords(standIn, "format_list").size();
    long long mostRead = 0;
    int stallsSeen = 0;
    for (const Owner &owner : owners) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            SCOPED_TRACE(std::string(owner.name) + ", copy " + std::to_string(attempt));
            const long long readBefore = bytesRead(app.pid());
            const int noticesBefore = app.count("could not be read within the notice's size");
            QProcess copier;
            copier.setProcessEnvironment(owner.environment);
            copier.start(owner.program, owner.arguments);
            // The program offers the copy to the peer and gives its notice up:
            // xclip serves one reader at a time, so the paste starts once the
            // program's read has let the owner go.
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    return clipRecords(standIn, "format_list").size() > offers &&
                           app.count("could not be read within the notice's size") > noticesBefore;
                },
                60000))
                << copier.readAllStandardError().toStdString() << app.logText();
            offers = clipRecords(standIn, "format_list").size();
            QProcess reader;
            int stalls = 0;
            for (;;) {
                reader.setProcessEnvironment(displayEnvironment());
                reader.setStandardOutputFile(QString::fromStdString(pasted));
                reader.start("xclip", {"-selection", "clipboard", "-o", "-t", "UTF8_STRING"});
                if (pasteEnds(reader) || ++stalls == kMostStalls) {
                    break;
                }
                reader.kill();
                reader.waitForFinished(20000);
            }
            ASSERT_LT(stalls, kMostStalls) << "every paste stalled" << app.logText();
            stallsSeen += stalls;
            EXPECT_EQ(0, reader.exitCode());
            const std::string bytes = quillon::test::readBytes(pasted);
            EXPECT_EQ(large.size(), bytes.size());
            EXPECT_TRUE(bytes == large);
            const long long read = bytesRead(app.pid()) - readBefore;
            EXPECT_LT(read, static_cast<long long>(platform::x11::X11Clipboard::kNoticeTextBytes))
                << "the program read the copy";
            mostRead = std::max(mostRead, read);
            copier.kill();
            copier.waitForFinished(20000);
        }
    }
    // No notice was sent: the text is longer than one can carry.
    EXPECT_TRUE(textsSent(standIn).empty());
    EXPECT_TRUE(clipRecords(standIn, "data").empty());
    RecordProperty("most_bytes_the_program_read_per_copy", static_cast<int>(mostRead));
    RecordProperty("pastes_asked_again", stallsSeen);
    std::remove(source.c_str());
    std::remove(pasted.c_str());
    app.sendTerminate();
    EXPECT_EQ(0, app.waitForExit(30s)) << app.logText();
}

} // namespace
