// Copies between two other programs of the desktop while the program follows
// the clipboard for the peer: a large text still reaches its reader whole, and
// the program takes of it only what its notice to the service can carry until
// the peer asks for more.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include <unistd.h>

#include <QJsonObject>
#include <QProcess>
#include <QTest>
#include <gtest/gtest.h>

#include "clipboard_e2e_fixture.h"
#include "support/file_bytes.h"
#include "support/large_text.h"

namespace {

using namespace std::chrono_literals;
using quillon::test::LiteProcess;
using quillon::test::StandInProcess;

// A number from /proc/<pid>/status ("VmHWM:", "voluntary_ctxt_switches:"), or -1.
long long statusValue(uint32_t pid, const std::string &field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, field.size(), field) == 0) {
            return std::stoll(line.substr(field.size()));
        }
    }
    return -1;
}

// How often a process has woken so far. A client's reads from its X
// connection are socket receives, which the I/O counters of /proc leave out;
// but a reader served piece by piece wakes for every piece, and one that waits
// for a piece that never comes sleeps without waking.
long long wakeUps(uint32_t pid) {
    return statusValue(pid, "voluntary_ctxt_switches:") + statusValue(pid, "nonvoluntary_ctxt_switches:");
}

class DesktopCopiesE2eTest : public quillon::test::ClipboardE2eFixture {};

// A Qt owner sends a long text in 16 MiB pieces and gives the transfer up
// when its reader leaves a piece unread for five seconds; xclip, which has no
// time-out of its own, then waits for the next piece for ever. On a loaded
// machine that happens with no third program involved: the paste is asked
// again, as a person would. A paste is stalled when xclip does not wake for
// half a minute, which covers the owner's conversion of the whole text before
// its first answer.
constexpr int kMostStalls = 3;
// Stalls after which the Qt program says it gave the paste's transfer up are
// its own time-out, not a wait on this program's read: asked again up to this
// many times in all.
constexpr int kMostAsks = 12;

bool pasteEnds(QProcess &reader) {
    using Clock = std::chrono::steady_clock;
    long long woken = -1;
    auto progressed = Clock::now();
    while (!reader.waitForFinished(500)) {
        const long long now = wakeUps(static_cast<uint32_t>(reader.processId()));
        if (now != woken) {
            woken = now;
            progressed = Clock::now();
        } else if (Clock::now() - progressed > 30s) {
            return false;
        }
    }
    return true;
}

// The INCR transfers of a Qt program under way at the end of its log
// (qt.qpa.clipboard): every piece names its transfer ("transaction: 0x..."),
// and its end does ("transaction 0x... completed", "timed out while sending
// data to 0x..."). Addresses are used again by later transfers.
std::set<std::string> transfersUnderWay(const std::string &log) {
    static const std::string kPiece = "transaction: ";
    static const std::string kCompleted = "transaction ";
    static const std::string kGivenUp = "timed out while sending data to ";
    std::set<std::string> underWay;
    size_t begin = 0;
    while (begin < log.size()) {
        const size_t end = std::min(log.find('\n', begin), log.size());
        const std::string line = log.substr(begin, end - begin);
        begin = end + 1;
        if (const size_t at = line.find(kPiece); at != std::string::npos) {
            const std::string rest = line.substr(at + kPiece.size());
            underWay.insert(rest.substr(0, rest.find(')')));
        } else if (const size_t givenUp = line.find(kGivenUp); givenUp != std::string::npos) {
            underWay.erase(line.substr(givenUp + kGivenUp.size()));
        } else if (const size_t completed = line.find(kCompleted);
                   completed != std::string::npos && line.find(" completed") != std::string::npos) {
            const std::string rest = line.substr(completed + kCompleted.size());
            underWay.erase(rest.substr(0, rest.find(' ')));
        }
    }
    return underWay;
}

// True when the owner gave up a transfer that was not under way when the
// paste was asked (logBefore): the paste's own, since this program's read of
// the copy had ended before the paste began.
bool ownerGaveThePasteUp(const std::string &logBefore, const std::string &logAfter) {
    static const std::string kGivenUp = "timed out while sending data to ";
    // Whole lines only: the owner may have been writing one.
    const std::string before = logBefore.substr(0, logBefore.rfind('\n') + 1);
    const std::set<std::string> underWay = transfersUnderWay(before);
    for (size_t at = logAfter.find(kGivenUp, before.size()); at != std::string::npos;
         at = logAfter.find(kGivenUp, at + 1)) {
        const size_t begin = at + kGivenUp.size();
        const std::string transfer = logAfter.substr(begin, logAfter.find('\n', begin) - begin);
        if (underWay.count(transfer) == 0) {
            return true;
        }
    }
    return false;
}

// 64 MiB copied by xclip, then by a Qt program, pasted by another xclip, ten
// times each while the program runs: every paste is whole, the peer is
// offered the text, and the program takes no more of it than its notice
// could carry, which a text this long never fills (the peer asks for the
// whole when it wants it). What the program took shows in its peak memory:
// a copy read whole would raise it by the copy's size at least.
TEST_F(DesktopCopiesE2eTest, ALargeCopyBetweenTwoProgramsArrivesWholeAndTheProgramReadsOnlyANoticeOfIt) {
    const std::string large = quillon::test::largeLinedText(64u << 20);
    const std::string source = ::testing::TempDir() + "/large_copy_" + std::to_string(::getpid()) + ".txt";
    const std::string pasted = ::testing::TempDir() + "/large_paste_" + std::to_string(::getpid()) + ".txt";
    const std::string ownerLog = ::testing::TempDir() + "/large_owner_" + std::to_string(::getpid()) + ".log";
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
    // The Qt program logs its transfers, so a paste it gave up is told apart.
    QProcessEnvironment qtEnvironment = qtProgramEnvironment();
    qtEnvironment.insert("QT_LOGGING_RULES", "qt.qpa.clipboard.debug=true");
    const Owner owners[] = {
        {"xclip",
         "xclip",
         {"-selection", "clipboard", "-i", "-quiet", QString::fromStdString(source)},
         displayEnvironment()},
        {"Qt program", QT_COPIER, {"--file", QString::fromStdString(source)}, qtEnvironment},
    };
    // A small copy first, which the program reads whole and sends: what its
    // first read of the desktop's clipboard sets up once is then in place.
    QProcess small;
    small.setProcessEnvironment(displayEnvironment());
    small.start("xclip", {"-selection", "clipboard", "-i", "-quiet"});
    small.write("warm-up");
    small.closeWriteChannel();
    ASSERT_TRUE(QTest::qWaitFor([&] { return textsSent(standIn).size() == 1; }, 60000)) << app.logText();
    small.kill();
    small.waitForFinished(20000);
    size_t offers = clipRecords(standIn, "format_list").size();
    // Reading the notice's share costs a few copies of it, and memory that the
    // sanitizers hold back from reuse makes that grow the peak a little per copy
    // (and some 20 MiB at the first large one). A copy read whole is held at
    // once at least: several times its size, as received and converted.
    const long long wholeCopyKiB = static_cast<long long>(large.size() / 1024);
    long long mostGrowthKiB = 0;
    int stallsSeen = 0;
    int givenUpByTheOwner = 0;
    for (const Owner &owner : owners) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            SCOPED_TRACE(std::string(owner.name) + ", copy " + std::to_string(attempt));
            const long long peakBeforeKiB = statusValue(app.pid(), "VmHWM:");
            ASSERT_GT(peakBeforeKiB, 0);
            const int noticesBefore = app.count("could not be read within the notice's size");
            const int ownerFreedBefore = app.count("transfers given up have ended");
            QProcess copier;
            copier.setProcessEnvironment(owner.environment);
            copier.setStandardErrorFile(QString::fromStdString(ownerLog));
            copier.start(owner.program, owner.arguments);
            // The program offers the copy to the peer and gives its notice up.
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    return clipRecords(standIn, "format_list").size() > offers &&
                           app.count("could not be read within the notice's size") > noticesBefore;
                },
                60000))
                << quillon::test::readBytes(ownerLog) << app.logText();
            // The owner has sent the program the rest of the copy, unread, to
            // its end: xclip serves one reader at a time, and a transfer it
            // started is never given up. The paste starts once the owner is
            // free, so it waits on nothing of the program's; a program that
            // never let the owner go fails here. (On a busy machine the
            // transfer outlasts the read the notice waits for.)
            ASSERT_TRUE(
                QTest::qWaitFor([&] { return app.count("transfers given up have ended") > ownerFreedBefore; }, 300000))
                << quillon::test::readBytes(ownerLog) << app.logText();
            offers = clipRecords(standIn, "format_list").size();
            QProcess reader;
            int stalls = 0;
            int asks = 0;
            bool ended = false;
            while (!ended && stalls < kMostStalls && asks < kMostAsks) {
                const std::string ownerLogBefore = quillon::test::readBytes(ownerLog);
                reader.setProcessEnvironment(displayEnvironment());
                reader.setStandardOutputFile(QString::fromStdString(pasted));
                reader.start("xclip", {"-selection", "clipboard", "-o", "-t", "UTF8_STRING"});
                ++asks;
                ended = pasteEnds(reader);
                if (!ended) {
                    reader.kill();
                    reader.waitForFinished(20000);
                    if (ownerGaveThePasteUp(ownerLogBefore, quillon::test::readBytes(ownerLog))) {
                        ++givenUpByTheOwner;
                    } else {
                        ++stalls;
                    }
                }
            }
            ASSERT_TRUE(ended) << "every paste stalled, " << stalls << " of " << asks << " not given up by the owner"
                               << app.logText();
            stallsSeen += stalls;
            EXPECT_EQ(0, reader.exitCode());
            const std::string bytes = quillon::test::readBytes(pasted);
            EXPECT_EQ(large.size(), bytes.size());
            EXPECT_TRUE(bytes == large);
            const long long growthKiB = statusValue(app.pid(), "VmHWM:") - peakBeforeKiB;
            EXPECT_LT(growthKiB, wholeCopyKiB) << "the program took the copy whole";
            mostGrowthKiB = std::max(mostGrowthKiB, growthKiB);
            copier.kill();
            copier.waitForFinished(20000);
        }
    }
    // No notice was sent but the small one: the text is longer than one can carry.
    EXPECT_EQ(textsSent(standIn), std::vector<std::string>{"warm-up"});
    EXPECT_TRUE(clipRecords(standIn, "data").empty());
    RecordProperty("most_peak_memory_growth_per_copy_kib", static_cast<int>(mostGrowthKiB));
    RecordProperty("pastes_asked_again", stallsSeen);
    RecordProperty("pastes_given_up_by_the_owner", givenUpByTheOwner);
    std::remove(source.c_str());
    std::remove(pasted.c_str());
    std::remove(ownerLog.c_str());
    app.sendTerminate();
    EXPECT_EQ(0, app.waitForExit(30s)) << app.logText();
}

} // namespace
