// The program's desktop clipboard while two things happen at once: another
// program's copy ends as the peer's text arrives, the peer changes its offer or
// stays silent while a paste waits for it, and the X server goes away under
// the running program. The stand-in service sends its pushes when the test
// says (control code 135), so each race is timed from the test.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>

#include "clipboard_e2e_fixture.h"
#include "platform/text.h"
#include "support/file_bytes.h"
#include "support/fuse_required.h"

namespace {

using namespace std::chrono_literals;
using quillon::test::LiteProcess;
using quillon::test::Paste;
using quillon::test::StandInProcess;
using Clock = std::chrono::steady_clock;

std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// The peer's text as the service pushes it (command 11).
QJsonObject peerTextPush(const std::string &text) {
    return QJsonObject{{"cmd", 11}, {"data", QString::fromLatin1(QByteArray::fromStdString(text).toBase64())}};
}

// xclip as the owner of another program's copy. It reads its input to the
// end before it takes the clipboard, so the test chooses the moment: the
// input is written at once, its end comes with take().
class XclipOwner {
public:
    XclipOwner(const QProcessEnvironment &environment, const std::string &text) {
        process_.setProcessEnvironment(environment);
        process_.start("xclip", {"-selection", "clipboard", "-i", "-quiet"});
        process_.waitForStarted(20000);
        process_.write(text.data(), static_cast<qint64>(text.size()));
        process_.waitForBytesWritten(20000);
    }
    ~XclipOwner() { end(); }
    void take() { process_.closeWriteChannel(); }
    // As a crash would: the X server drops its window and its ownership.
    void end() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(20000);
        }
    }

private:
    QProcess process_;
};

class ClipboardRaceE2eTest : public quillon::test::ClipboardE2eFixture {
protected:
    bool sent(const StandInProcess &standIn, const std::string &text) {
        const std::vector<std::string> texts = textsSent(standIn);
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    // The program's format lists that offered the peer nothing (they would
    // empty the peer's clipboard).
    static size_t emptyFormatLists(const StandInProcess &standIn) {
        size_t empty = 0;
        for (const QJsonObject &list : clipRecords(standIn, "format_list")) {
            empty += list.value("formats").toArray().isEmpty() ? 1 : 0;
        }
        return empty;
    }
    Paste pasteText() { return xclip({"-o", "-t", "UTF8_STRING"}); }
    // The program's messages of the clipboard protocol (command 17), its
    // confirmations of the peer's offers among them.
    static size_t clipboardMessages(const StandInProcess &standIn) {
        size_t count = 0;
        for (const QJsonObject &line : standIn.recorded()) {
            count += line.value("cmd").toInt() == 17 ? 1 : 0;
        }
        return count;
    }
};

// Another program's copy ends (killed) or is replaced by a second copy 10 ms
// before to 10 ms after the peer's text is pushed, 50 times each in one run of
// the program. The peer's text is what is pasted whenever it came last, the
// peer is never sent an empty format list, and its own text never comes back
// to it.
TEST_F(ClipboardRaceE2eTest, AnOwnerEndingAsThePeersTextArrivesNeverLosesItNorEmptiesThePeer) {
    enum class Other { Ends, CopiesAgain };
    constexpr int kTries = 50;
    QJsonArray pushes;
    for (const char *kind : {"ends", "copies"}) {
        for (int attempt = 0; attempt < kTries; ++attempt) {
            pushes.append(peerTextPush(std::string("peer text ") + kind + " " + std::to_string(attempt)));
        }
    }
    StandInProcess standIn;
    // The clipboard peer decodes the program's format lists for the record.
    standIn.setScript(QJsonObject{{"clipboard_peer", QJsonObject{}}, {"pushes", pushes}});
    ASSERT_TRUE(standIn.install());
    LiteProcess app;
    ASSERT_TRUE(startProgram(app)) << app.logText();

    std::vector<std::string> localCopies;
    int secondCopiesWon = 0;
    for (Other other : {Other::Ends, Other::CopiesAgain}) {
        const std::string kind = other == Other::Ends ? "ends" : "copies";
        for (int attempt = 0; attempt < kTries; ++attempt) {
            const int offsetMs = attempt % 21 - 10;
            SCOPED_TRACE(kind + ", " + std::to_string(offsetMs) + " ms after the push");
            const std::string local = "local copy " + kind + " " + std::to_string(attempt);
            const std::string second = "second copy " + std::to_string(attempt);
            const std::string peer = "peer text " + kind + " " + std::to_string(attempt);
            XclipOwner first(displayEnvironment(), local);
            first.take();
            // The program has seen the copy and told the service.
            ASSERT_TRUE(QTest::qWaitFor([&] { return sent(standIn, local); }, 20000)) << app.logText();
            localCopies.push_back(local);
            XclipOwner again(displayEnvironment(), second);
            auto act = [&] {
                if (other == Other::Ends) {
                    first.end();
                } else {
                    again.take();
                }
            };
            if (offsetMs < 0) {
                act();
                std::this_thread::sleep_for(std::chrono::milliseconds(-offsetMs));
                ASSERT_TRUE(pushFromThePeer());
            } else {
                ASSERT_TRUE(pushFromThePeer());
                std::this_thread::sleep_for(std::chrono::milliseconds(offsetMs));
                act();
            }
            Paste pasted;
            const bool settled = QTest::qWaitFor(
                [&] {
                    pasted = pasteText();
                    // A second copy that came after the peer's text holds the
                    // clipboard, and the peer was offered it.
                    return pasted.text == peer ||
                           (other == Other::CopiesAgain && pasted.text == second && sent(standIn, second));
                },
                20000);
            EXPECT_TRUE(settled) << "pasted \"" << pasted.text << "\" (" << pasted.exitCode << ")\n" << app.logText();
            secondCopiesWon += pasted.text == second ? 1 : 0;
        }
    }
    EXPECT_EQ(0u, emptyFormatLists(standIn)) << app.logText();
    // Only the copies of other programs reached the service, each once: the
    // first copies all, a second one when it held the clipboard for a moment
    // (always when it came last), never the peer's own text.
    std::vector<std::string> firstCopies;
    for (const std::string &text : textsSent(standIn)) {
        if (text.rfind("second copy ", 0) != 0) {
            firstCopies.push_back(text);
        }
    }
    size_t same = 0;
    while (same < localCopies.size() && same < firstCopies.size() && localCopies[same] == firstCopies[same]) {
        ++same;
    }
    EXPECT_TRUE(same == localCopies.size() && same == firstCopies.size())
        << "from the " << same << "th text on, expected \"" << (same < localCopies.size() ? localCopies[same] : "")
        << "\", sent \"" << (same < firstCopies.size() ? firstCopies[same] : "") << "\" (" << localCopies.size()
        << " expected, " << firstCopies.size() << " sent)";
    RecordProperty("second_copies_that_came_last", secondCopiesWon);
    app.sendTerminate();
    EXPECT_EQ(0, app.waitForExit(30s)) << app.logText();
}

// A peer that never answers: a paste that tries UTF8_STRING and then STRING
// (xclip's default) waits for one time-out, not one for each target, and the
// peer is asked once. A paste that waits on the silent peer when its next
// offer comes ends at once, and a paste of the new offer is served at once.
TEST_F(ClipboardRaceE2eTest, ASilentPeerCostsOnePasteOneTimeOutAndItsNextOfferIsServedAtOnce) {
    constexpr int kTimeoutMs = 5000;
    shortenPeerTimeout(kTimeoutMs);
    StandInProcess standIn;
    standIn.setScript(QJsonObject{
        {"clipboard_peer", QJsonObject{{"answer", "never"},
                                       {"offer", QJsonArray{offered(13, "", platform::utf16Bytes(u"old", true))}}}},
        {"pushes", QJsonArray{QJsonObject{{"clipboard_offer",
                                           QJsonArray{offered(13, "", platform::utf16Bytes(u"still old", true))}}},
                              QJsonObject{{"clipboard_offer",
                                           QJsonArray{offered(13, "", platform::utf16Bytes(u"new", true))}},
                                          {"answer", "data"}}}}});
    ASSERT_TRUE(standIn.install());
    LiteProcess app;
    ASSERT_TRUE(startProgram(app)) << app.logText();
    ASSERT_TRUE(waitForTarget("UTF8_STRING")) << app.logText();

    auto start = Clock::now();
    const Paste silent = xclip({"-o"});
    const auto waited = since(start);
    EXPECT_NE(0, silent.exitCode);
    EXPECT_GE(waited.count(), kTimeoutMs);
    EXPECT_LT(waited.count(), 2 * kTimeoutMs) << "each target waited for the peer";
    EXPECT_EQ(1u, clipRecords(standIn, "asked").size());
    RecordProperty("silent_paste_ms", static_cast<int>(waited.count()));

    // The peer copies anew and stays silent (an offer refused once is
    // refused at once from then on, so the next wait needs a new offer).
    const size_t confirmed = clipboardMessages(standIn);
    ASSERT_TRUE(pushFromThePeer());
    ASSERT_TRUE(QTest::qWaitFor([&] { return clipboardMessages(standIn) > confirmed; }, 20000)) << app.logText();
    // A paste waits on the silent peer when the peer copies anew.
    QProcess waiting;
    waiting.setProcessEnvironment(displayEnvironment());
    start = Clock::now();
    waiting.start("xclip", {"-selection", "clipboard", "-o"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return clipRecords(standIn, "asked").size() == 2; }, 20000)) << app.logText();
    ASSERT_TRUE(pushFromThePeer());
    const auto pasteStart = Clock::now();
    Paste next;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            next = pasteText();
            return next.exitCode == 0;
        },
        kTimeoutMs))
        << app.logText();
    const auto served = since(pasteStart);
    EXPECT_EQ("new", next.text);
    EXPECT_LT(served.count(), kTimeoutMs);
    ASSERT_TRUE(waiting.state() == QProcess::NotRunning || waiting.waitForFinished(3 * kTimeoutMs));
    EXPECT_LT(since(start).count(), 2 * kTimeoutMs);
    // The replaced offer's text is never what the waiting paste got.
    EXPECT_NE("still old", waiting.readAllStandardOutput().toStdString());
    RecordProperty("next_offer_paste_ms", static_cast<int>(served.count()));
    app.sendTerminate();
    EXPECT_EQ(0, app.waitForExit(30s)) << app.logText();
}

class PeerFilesRaceE2eTest : public ClipboardRaceE2eTest {
protected:
    void SetUp() override {
        ClipboardRaceE2eTest::SetUp();
        QUILLON_NEED_FUSE(fuseMissing());
    }
};

// The peer offers text, leaves the paste of it unanswered and offers files
// instead: the paste is refused at once, not at the time-out, and the desktop
// offers the files from then on.
TEST_F(PeerFilesRaceE2eTest, ThePeerOfferingFilesWhileATextPasteWaitsEndsThatPasteAndOffersTheFiles) {
    constexpr int kLongTimeoutMs = 20000;
    shortenPeerTimeout(kLongTimeoutMs);
    const std::string bytes = "the peer's file \xE4\xBD\xA0\xE5\xA5\xBD\n";
    const QJsonObject file{{"name", "peer file.txt"},
                           {"base64", QString::fromLatin1(QByteArray::fromStdString(bytes).toBase64())}};
    // The text's first ask is left unanswered: the files replace the text.
    const QJsonObject peer{{"offer", QJsonArray{offered(13, "", platform::utf16Bytes(u"text", true))}},
                           {"reoffer", QJsonArray{}},
                           {"files", QJsonObject{{"from", "reoffer"}, {"entries", QJsonArray{file}}}}};
    StandInProcess standIn;
    standIn.setScript(QJsonObject{{"clipboard_peer", peer}});
    ASSERT_TRUE(standIn.install());
    LiteProcess app;
    ASSERT_TRUE(startProgram(app)) << app.logText();
    ASSERT_TRUE(waitForTarget("UTF8_STRING")) << app.logText();

    const auto start = Clock::now();
    const Paste refused = pasteText();
    const auto waited = since(start);
    EXPECT_NE(0, refused.exitCode) << refused.text;
    EXPECT_LT(waited.count(), kLongTimeoutMs / 2) << app.logText();
    RecordProperty("replaced_paste_ms", static_cast<int>(waited.count()));

    ASSERT_TRUE(waitForTarget("text/uri-list")) << app.logText();
    EXPECT_EQ(std::string::npos, xclip({"-o", "-t", "TARGETS"}).text.find("UTF8_STRING"));
    const Paste list = xclip({"-o", "-t", "text/uri-list"});
    ASSERT_EQ(0, list.exitCode) << app.logText();
    std::istringstream lines(list.text);
    std::string line;
    std::getline(lines, line);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    const std::filesystem::path pasted = QUrl(QString::fromStdString(line)).toLocalFile().toStdString();
    EXPECT_EQ("peer file.txt", pasted.filename().string());
    EXPECT_EQ(bytes, quillon::test::readBytes(pasted)) << app.logText();
    app.sendTerminate();
    EXPECT_EQ(0, app.waitForExit(30s)) << app.logText();
}

// The X server goes away under the running program. Its windows went with the
// display and Qt ends the program from within its event loop: it ends at once,
// with the reason in its log, instead of hanging or destroying what its
// threads still use (the sanitizers report that as a crash).
TEST_F(ClipboardRaceE2eTest, TheXServerGoingAwayEndsTheProgramAtOnceAndCleanly) {
    StandInProcess standIn;
    standIn.setScript(QJsonObject{{"on_connect", QJsonArray{peerTextPush("before")}}});
    ASSERT_TRUE(standIn.install());
    LiteProcess app;
    ASSERT_TRUE(startProgram(app)) << app.logText();
    ASSERT_TRUE(QTest::qWaitFor([&] { return pasteText().text == "before"; }, 20000)) << app.logText();

    x_.kill();
    EXPECT_EQ(1, app.waitForExit(20s)) << app.logText();
    EXPECT_EQ(1, app.count("the connection to the display broke); ending at once")) << app.logText();
    EXPECT_EQ(std::string::npos, app.outputText().find("Sanitizer")) << app.outputText();
}

} // namespace
