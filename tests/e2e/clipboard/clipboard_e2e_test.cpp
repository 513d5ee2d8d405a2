// The program's clipboard on an X display: the peer's text (command 11 of the
// stand-in service) is what another program pastes, another program's copy
// reaches the service as command 16, the program's own offer does not come
// back, and quitting while it owns the clipboard leaves no paste waiting. A
// paste the peer leaves unanswered ends with a refusal at the engine's
// time-out, shortened here through the host's configuration.
#include <chrono>
#include <cstring>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <gtest/gtest.h>

#include "clipboard_e2e_fixture.h"
#include "platform/text.h"

namespace {

using namespace std::chrono_literals;
using quillon::test::LiteProcess;
using quillon::test::Paste;
using quillon::test::StandInProcess;

class ClipboardE2eTest : public quillon::test::ClipboardE2eFixture {};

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

// A 2 x 2 image the peer offers as a packed bitmap, and its pixels.
QImage sampleImage() {
    QImage image(2, 2, QImage::Format_RGB32);
    image.setPixel(0, 0, qRgb(255, 0, 0));
    image.setPixel(1, 0, qRgb(0, 255, 0));
    image.setPixel(0, 1, qRgb(0, 0, 255));
    image.setPixel(1, 1, qRgb(9, 8, 7));
    return image;
}

std::string dibOf(const QImage &image) {
    // 32-bit bottom-up rows behind a 40-byte header.
    std::string dib(40, '\0');
    const int32_t header[] = {40, image.width(), image.height()};
    std::memcpy(dib.data(), header, sizeof header);
    const uint16_t planesAndBits[] = {1, 32};
    std::memcpy(dib.data() + 12, planesAndBits, sizeof planesAndBits);
    for (int y = image.height() - 1; y >= 0; --y) {
        dib.append(reinterpret_cast<const char *>(image.constScanLine(y)), image.width() * 4);
    }
    return dib;
}

TEST_F(ClipboardE2eTest, PeerFormatsArePastedOnDemandLargeTextByIncrHtmlAndImage) {
    const std::u16string large(1 << 20, u'\u4F60'); // 1 Mi characters, 3 MiB of UTF-8
    const std::string html = "<p>\xE4\xBD\xA0 peer</p>";
    // The host's header: ten-digit offsets, so it is 105 bytes long.
    auto digits = [](size_t value) {
        std::string text = std::to_string(value);
        return std::string(10 - text.size(), '0') + text;
    };
    const std::string start = digits(105);
    const std::string end = digits(105 + html.size());
    const std::string cfHtml = "Version:0.9\r\nStartHTML:" + start + "\r\nEndHTML:" + end +
                               "\r\nStartFragment:" + start + "\r\nEndFragment:" + end + "\r\n" + html;
    ASSERT_EQ(105 + html.size(), cfHtml.size());
    StandInProcess standIn;
    standIn.setScript(QJsonObject{
        {"clipboard_peer", QJsonObject{{"offer", QJsonArray{offered(13, "", platform::utf16Bytes(large, true)),
                                                            offered(0xC0AB, "HTML Format", cfHtml),
                                                            offered(8, "", dibOf(sampleImage()))}}}}});
    ASSERT_TRUE(standIn.install());
    LiteProcess app;
    ASSERT_TRUE(startProgram(app)) << app.logText();

    Paste text;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            text = xclip({"-o", "-t", "UTF8_STRING"});
            return text.exitCode == 0;
        },
        20000))
        << app.logText();
    EXPECT_EQ(platform::utf16ToUtf8(large), text.text);
    EXPECT_EQ(html, xclip({"-o", "-t", "text/html"}).text);
    const QImage pasted = QImage::fromData(QByteArray::fromStdString(xclip({"-o", "-t", "image/png"}).text), "PNG");
    const QImage expected = sampleImage();
    ASSERT_EQ(expected.size(), pasted.size());
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 2; ++x) {
            EXPECT_EQ(expected.pixel(x, y) & 0xFFFFFF, pasted.pixel(x, y) & 0xFFFFFF);
        }
    }
    app.sendTerminate();
    EXPECT_EQ(0, app.waitForExit(30s)) << app.logText();
}

TEST_F(ClipboardE2eTest, LocalHtmlAndImageReachThePeerThroughTheClipboardProtocol) {
    StandInProcess standIn;
    standIn.setScript(QJsonObject{{"clipboard_peer", QJsonObject{{"ask", QJsonArray{"HTML Format", "8"}}}}});
    ASSERT_TRUE(standIn.install());
    LiteProcess app;
    ASSERT_TRUE(startProgram(app)) << app.logText();

    ASSERT_EQ(0, xclip({"-i", "-t", "text/html"}, "<b>\xE4\xB8\x96 local</b>").exitCode);
    ASSERT_TRUE(QTest::qWaitFor([&] { return clipRecords(standIn, "data").size() == 1; }, 20000)) << app.logText();
    const std::string cfHtml =
        QByteArray::fromBase64(clipRecords(standIn, "data")[0].value("base64").toString().toLatin1()).toStdString();
    EXPECT_EQ(0u, cfHtml.find("Version:0.9"));
    EXPECT_NE(std::string::npos, cfHtml.find("<b>\xE4\xB8\x96 local</b>"));

    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    sampleImage().save(&buffer, "PNG");
    ASSERT_EQ(0, xclip({"-i", "-t", "image/png"}, png.toStdString()).exitCode);
    ASSERT_TRUE(QTest::qWaitFor([&] { return clipRecords(standIn, "data").size() == 2; }, 20000)) << app.logText();
    const std::string dib =
        QByteArray::fromBase64(clipRecords(standIn, "data")[1].value("base64").toString().toLatin1()).toStdString();
    EXPECT_EQ(dibOf(sampleImage()).substr(40), dib.substr(40));
    app.sendTerminate();
    EXPECT_EQ(0, app.waitForExit(30s)) << app.logText();
}

TEST_F(ClipboardE2eTest, APasteThePeerRefusesIsRefusedAtOnce) {
    StandInProcess standIn;
    standIn.setScript(
        QJsonObject{{"clipboard_peer", QJsonObject{{"answer", "fail"}, {"offer", QJsonArray{offered(13, "", "x")}}}}});
    ASSERT_TRUE(standIn.install());
    LiteProcess app;
    ASSERT_TRUE(startProgram(app)) << app.logText();
    ASSERT_TRUE(waitForTarget("UTF8_STRING")) << app.logText();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(0, xclip({"-o", "-t", "UTF8_STRING"}).exitCode);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_FALSE(clipRecords(standIn, "asked").empty());
    app.sendTerminate();
    EXPECT_EQ(0, app.waitForExit(30s)) << app.logText();
}

TEST_F(ClipboardE2eTest, AServiceThatGoesAwayWhileThePeerIsSilentEndsThePasteWithARefusal) {
    StandInProcess standIn;
    standIn.setScript(
        QJsonObject{{"clipboard_peer", QJsonObject{{"answer", "never"}, {"offer", QJsonArray{offered(13, "", "x")}}}}});
    ASSERT_TRUE(standIn.install());
    ASSERT_TRUE(standIn.start());
    LiteProcess app;
    ASSERT_TRUE(startProgram(app)) << app.logText();
    ASSERT_TRUE(waitForTarget("UTF8_STRING")) << app.logText();

    QProcess paste;
    paste.setProcessEnvironment(displayEnvironment());
    paste.start("xclip", {"-selection", "clipboard", "-o", "-t", "UTF8_STRING"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !clipRecords(standIn, "asked").empty(); }, 20000));
    // Still waiting for its answer. Under load the paste may have asked before
    // this process handled the notice of its start, so it can still read as
    // starting here.
    EXPECT_NE(QProcess::NotRunning, paste.state());
    standIn.kill();
    ASSERT_TRUE(paste.waitForFinished(10000)) << app.logText();
    EXPECT_NE(0, paste.exitCode());
    // The program is still there and ends normally.
    app.sendTerminate();
    EXPECT_EQ(0, app.waitForExit(30s)) << app.logText();
}

TEST_F(ClipboardE2eTest, AQtProgramsCopyReachesTheServiceAndThePeer) {
    const std::string text = "qt \xE4\xBD\xA0\xE5\xA5\xBD copy";
    StandInProcess standIn;
    standIn.setScript(QJsonObject{{"clipboard_peer", QJsonObject{{"ask", QJsonArray{"13"}}}}});
    ASSERT_TRUE(standIn.install());
    LiteProcess app;
    ASSERT_TRUE(startProgram(app)) << app.logText();

    QProcess copier;
    copier.setProcessEnvironment(qtProgramEnvironment());
    copier.start(QT_COPIER, {QString::fromStdString(text)});
    ASSERT_TRUE(QTest::qWaitFor([&] { return copier.readAllStandardOutput().contains("copied"); }, 20000))
        << copier.readAllStandardError().toStdString();

    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !textsSent(standIn).empty() && !clipRecords(standIn, "data").empty(); }, 20000))
        << app.logText();
    EXPECT_EQ(std::vector<std::string>{text}, textsSent(standIn));
    const std::string unicode =
        QByteArray::fromBase64(clipRecords(standIn, "data")[0].value("base64").toString().toLatin1()).toStdString();
    std::u16string received = platform::fromUtf16Bytes(unicode);
    while (!received.empty() && received.back() == u'\0') {
        received.pop_back();
    }
    EXPECT_EQ(platform::utf8ToUtf16(text), received);
    copier.write("quit\n");
    copier.closeWriteChannel();
    EXPECT_TRUE(copier.waitForFinished(10000));
    app.sendTerminate();
    EXPECT_EQ(0, app.waitForExit(30s)) << app.logText();
}

TEST_F(ClipboardE2eTest, APasteThePeerNeverAnswersIsRefusedAtTheEnginesTimeOut) {
    shortenPeerTimeout();
    StandInProcess standIn;
    standIn.setScript(
        QJsonObject{{"clipboard_peer", QJsonObject{{"answer", "never"}, {"offer", QJsonArray{offered(13, "", "x")}}}}});
    ASSERT_TRUE(standIn.install());
    LiteProcess app;
    ASSERT_TRUE(startProgram(app)) << app.logText();
    ASSERT_TRUE(waitForTarget("UTF8_STRING")) << app.logText();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(0, xclip({"-o", "-t", "UTF8_STRING"}).exitCode);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(kPeerTimeoutMs));
    EXPECT_LT(waited, std::chrono::milliseconds(kPeerTimeoutMs) + 8s);
    EXPECT_FALSE(clipRecords(standIn, "asked").empty());
    EXPECT_LE(1, app.count("no data from the peer for key:")) << app.logText();
    app.sendTerminate();
    EXPECT_EQ(0, app.waitForExit(30s)) << app.logText();
}

TEST_F(ClipboardE2eTest, ThePeerReplacingItsOfferWhileAPasteWaitsEndsThatPasteBeforeTheTimeOut) {
    // A time-out long beside a busy machine's start of xclip, so a paste that
    // ends before it did not wait for it.
    constexpr int kLongPeerTimeoutMs = 10000;
    shortenPeerTimeout(kLongPeerTimeoutMs);
    StandInProcess standIn;
    // The peer leaves the first ask unanswered and offers other text instead.
    standIn.setScript(QJsonObject{
        {"clipboard_peer", QJsonObject{{"offer", QJsonArray{offered(13, "", platform::utf16Bytes(u"old", true))}},
                                       {"reoffer", QJsonArray{offered(13, "", platform::utf16Bytes(u"new", true))}}}}});
    ASSERT_TRUE(standIn.install());
    LiteProcess app;
    ASSERT_TRUE(startProgram(app)) << app.logText();
    ASSERT_TRUE(waitForTarget("UTF8_STRING")) << app.logText();

    // The new offer ends the wait for the replaced one at once: the paste is
    // refused or served from the new offer, never the old one, and it does
    // not sit out the engine's time-out.
    const auto start = std::chrono::steady_clock::now();
    const Paste waiting = xclip({"-o", "-t", "UTF8_STRING"});
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waiting.exitCode == 0) {
        EXPECT_EQ("new", waiting.text);
    }
    EXPECT_LT(waited, std::chrono::milliseconds(kLongPeerTimeoutMs));
    // The program is still usable: the next paste gets the new offer's text.
    Paste next;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            next = xclip({"-o", "-t", "UTF8_STRING"});
            return next.exitCode == 0;
        },
        kLongPeerTimeoutMs + 10000))
        << app.logText();
    EXPECT_EQ("new", next.text);
    app.sendTerminate();
    EXPECT_EQ(0, app.waitForExit(30s)) << app.logText();
}

} // namespace
