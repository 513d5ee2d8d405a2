// Other programs paste several formats of one peer offer at the same moment,
// on the real program: each paste gets the bytes of its own format of that
// offer, and none waits longer than the peer takes to answer, offer after
// offer.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <QBuffer>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QTest>
#include <gtest/gtest.h>

#include "clipboard_e2e_fixture.h"
#include "platform/text.h"

namespace {

using namespace std::chrono_literals;
using quillon::test::LiteProcess;
using quillon::test::StandInProcess;
using Clock = std::chrono::steady_clock;

// The host's HTML header around a fragment: ten-digit offsets, 105 bytes.
std::string cfHtmlOf(const std::string &html) {
    auto digits = [](size_t value) {
        const std::string text = std::to_string(value);
        return std::string(10 - text.size(), '0') + text;
    };
    const std::string start = digits(105);
    const std::string end = digits(105 + html.size());
    return "Version:0.9\r\nStartHTML:" + start + "\r\nEndHTML:" + end + "\r\nStartFragment:" + start +
           "\r\nEndFragment:" + end + "\r\n" + html;
}

// A 2 x 1 packed bitmap (32-bit bottom-up rows behind a 40-byte header)
// whose first pixel tells the offer it belongs to.
std::string dibOf(QRgb first) {
    std::string dib(40, '\0');
    const int32_t header[] = {40, 2, 1};
    std::memcpy(dib.data(), header, sizeof header);
    const uint16_t planesAndBits[] = {1, 32};
    std::memcpy(dib.data() + 12, planesAndBits, sizeof planesAndBits);
    const uint32_t pixels[] = {first, qRgb(1, 2, 3)};
    dib.append(reinterpret_cast<const char *>(pixels), sizeof pixels);
    return dib;
}

struct Expected {
    std::string text, html, rtf;
    QRgb pixel = 0;
};

Expected expectedOf(int offer) {
    const std::string tag = "offer " + std::to_string(offer);
    return {"text of " + tag, "<b>html of " + tag + "</b>", "{\\rtf1 rtf of " + tag + "}", qRgb(offer, 100, 200)};
}

class ConcurrentPastesE2eTest : public quillon::test::ClipboardE2eFixture {
protected:
    static QJsonArray offerOf(int offer) {
        const Expected e = expectedOf(offer);
        return QJsonArray{offered(13, "", platform::utf16Bytes(platform::utf8ToUtf16(e.text), true)),
                          offered(0xC0AB, "HTML Format", cfHtmlOf(e.html)),
                          offered(0xC0AC, "Rich Text Format", e.rtf + '\0'), offered(8, "", dibOf(e.pixel))};
    }
    // The timestamp of the program's latest taking of the selection: a new
    // one is a new offer on the desktop.
    std::string selectionTimestamp() { return xclip({"-o", "-t", "TIMESTAMP"}).text; }
};

struct PasteRun {
    std::string target;
    std::unique_ptr<QProcess> process;
    Clock::time_point start, end;
};

// 50 offers of the peer, each of text, HTML, RTF and an image; 2, 3 and 4
// pastes of different formats of each offer start together.
TEST_F(ConcurrentPastesE2eTest, TwoThreeAndFourPastesOfDifferentFormatsEachGetTheirOwnBytesAtOnce) {
    constexpr int kOffers = 50;
    // A paste whose render's answer went to another waits this long; one
    // that waits its turn behind three renders takes a fraction of it.
    constexpr int kTimeoutMs = 10000;
    shortenPeerTimeout(kTimeoutMs);
    QJsonArray pushes;
    for (int offer = 1; offer < kOffers; ++offer) {
        pushes.append(QJsonObject{{"clipboard_offer", offerOf(offer)}});
    }
    StandInProcess standIn;
    standIn.setScript(QJsonObject{{"clipboard_peer", QJsonObject{{"offer", offerOf(0)}}}, {"pushes", pushes}});
    ASSERT_TRUE(standIn.install());
    LiteProcess app;
    ASSERT_TRUE(startProgram(app)) << app.logText();
    ASSERT_TRUE(waitForTarget("text/rtf")) << app.logText();

    const std::vector<std::string> targets{"text/html", "UTF8_STRING", "image/png", "text/rtf"};
    std::string taken = selectionTimestamp();
    int64_t longestMs = 0;
    size_t asked = 0;
    for (int offer = 0; offer < kOffers; ++offer) {
        const size_t count = 2 + offer % 3;
        SCOPED_TRACE("offer " + std::to_string(offer) + ", " + std::to_string(count) + " pastes");
        if (offer > 0) {
            ASSERT_TRUE(pushFromThePeer());
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    const std::string now = selectionTimestamp();
                    if (now.empty() || now == taken) {
                        return false;
                    }
                    taken = now;
                    return true;
                },
                20000))
                << app.logText();
        }
        std::vector<PasteRun> pastes;
        pastes.reserve(count); // the end times are written into them
        asked += count;
        for (size_t i = 0; i < count; ++i) {
            PasteRun paste{targets[(offer + i) % targets.size()], std::make_unique<QProcess>(), {}, {}};
            paste.process->setProcessEnvironment(displayEnvironment());
            QProcess *process = paste.process.get();
            pastes.push_back(std::move(paste));
            PasteRun &started = pastes.back();
            QObject::connect(process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished),
                             [&started] { started.end = Clock::now(); });
        }
        for (PasteRun &paste : pastes) {
            paste.start = Clock::now();
            paste.process->start("xclip",
                                 {"-selection", "clipboard", "-o", "-t", QString::fromStdString(paste.target)});
        }
        const bool ended = QTest::qWaitFor(
            [&] {
                for (const PasteRun &paste : pastes) {
                    if (paste.process->state() != QProcess::NotRunning) {
                        return false;
                    }
                }
                return true;
            },
            30000);
        ASSERT_TRUE(ended) << app.logText();
        const Expected expected = expectedOf(offer);
        for (PasteRun &paste : pastes) {
            SCOPED_TRACE(paste.target);
            EXPECT_EQ(0, paste.process->exitCode()) << app.logText();
            const std::string output = paste.process->readAllStandardOutput().toStdString();
            if (paste.target == "UTF8_STRING") {
                EXPECT_EQ(expected.text, output);
            } else if (paste.target == "text/html") {
                EXPECT_EQ(expected.html, output);
            } else if (paste.target == "text/rtf") {
                EXPECT_EQ(expected.rtf, output);
            } else {
                const QImage image = QImage::fromData(QByteArray::fromStdString(output), "PNG");
                ASSERT_EQ(QSize(2, 1), image.size());
                EXPECT_EQ(expected.pixel, image.pixel(0, 0) | 0xFF000000);
            }
            // The peer answers at once: a paste that waited the engine's
            // time-out for the peer lost its answer to another paste's render.
            const int64_t waitedMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(paste.end - paste.start).count();
            EXPECT_LT(waitedMs, kTimeoutMs);
            longestMs = std::max(longestMs, waitedMs);
        }
        if (HasFailure()) {
            break;
        }
    }
    RecordProperty("longest_paste_ms", static_cast<int>(longestMs));
    // Each format of each offer was asked of the peer once.
    EXPECT_EQ(asked, clipRecords(standIn, "asked").size());
    app.sendTerminate();
    EXPECT_EQ(0, app.waitForExit(30s)) << app.logText();
}

} // namespace
