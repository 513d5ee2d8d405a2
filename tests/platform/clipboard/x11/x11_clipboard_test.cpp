// The X11 desktop's clipboard against an X server of the test's own, with
// xclip as the other program: this process's offers (delayed rendering by the
// owner's window) reach it, its copies reach this process's listeners, and a
// paste that its owner cannot serve is refused in time, never left waiting.
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <QBuffer>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <gtest/gtest.h>

#include "platform/clipboard/x11/x11_format_map.h"
#include "platform/text.h"
#include "support/file_bytes.h"
#include "support/large_text.h"
#include "x11_clipboard_fixture.h"

namespace {

using namespace std::string_literals;
using platform::x11::X11Clipboard;

using quillon::test::X11ClipboardTest;
using quillon::test::XclipRun;

TEST_F(X11ClipboardTest, OurOfferIsPastedByAnotherProgramInEveryTextFormIncludingIncr) {
    const std::vector<std::pair<const char *, std::u16string>> texts{
        {"ascii", u"hello"},
        {"chinese", u"\u4F60\u597D\u4E16\u754C"},
        {"emoji", u"\U0001F600\U0001F680"},
        {"1 MiB, by INCR", std::u16string(1 << 20, u'x')},
    };
    for (const auto &text : texts) {
        SCOPED_TRACE(text.first);
        offer({{platform::kCfUnicodeText, platform::utf16Bytes(text.second, true)}});
        const XclipRun run = xclip({"-o", "-t", "UTF8_STRING"});
        EXPECT_EQ(0, run.exitCode);
        EXPECT_EQ(platform::utf16ToUtf8(text.second), run.output);
    }
    const XclipRun targets = xclip({"-o", "-t", "TARGETS"});
    for (const char *target : {"TARGETS", "TIMESTAMP", "UTF8_STRING", "STRING", "TEXT", "text/plain"}) {
        EXPECT_NE(std::string::npos, targets.output.find(target)) << target;
    }
    // Our own taking of the selection is no change of another program: the
    // clipboard stays ours.
    QTest::qWait(200);
    EXPECT_EQ(window_, clipboard_->getOwner());
    EXPECT_NE(0, xclip({"-o", "-t", "application/x-unknown"}).exitCode);
}

TEST_F(X11ClipboardTest, OurHtmlAndImageArePastedAsTextHtmlAndPng) {
    const uint32_t html = clipboard_->registerFormat("HTML Format");
    QImage image(3, 2, QImage::Format_ARGB32);
    image.fill(qRgb(12, 34, 56));
    image.setPixel(2, 1, qRgb(200, 100, 0));
    const auto &dibRow = platform::x11::formatMappings()[3];
    QByteArray png;
    {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
    }
    const std::string dib = dibRow.fromTarget(png.toStdString(), "image/png").value();
    offer({{html, platform::x11::htmlToCfHtml("<b>bold</b>")}, {platform::kCfDib, dib}});
    const XclipRun htmlRun = xclip({"-o", "-t", "text/html"});
    EXPECT_NE(std::string::npos, htmlRun.output.find("<b>bold</b>"));
    EXPECT_EQ(std::string::npos, htmlRun.output.find("StartHTML"));
    const XclipRun pngRun = xclip({"-o", "-t", "image/png"});
    const QImage pasted = QImage::fromData(QByteArray::fromStdString(pngRun.output), "PNG");
    ASSERT_EQ(image.size(), pasted.size());
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
            EXPECT_EQ(image.pixel(x, y) & 0xFFFFFF, pasted.pixel(x, y) & 0xFFFFFF);
        }
    }
}

TEST_F(X11ClipboardTest, AnotherProgramsCopyReachesTheListenersAndIsReadOnDemand) {
    ASSERT_EQ(0, xclip({"-i"}, "\xE4\xBD\xA0\xE5\xA5\xBD copied").exitCode);
    ASSERT_TRUE(QTest::qWaitFor([&] { return clipboard_->isFormatAvailable(platform::kCfUnicodeText); }, 5000));
    EXPECT_EQ(X11Clipboard::kForeignOwner, clipboard_->getOwner());
    EXPECT_EQ(platform::utf16Bytes(u"\u4F60\u597D copied", true), read(platform::kCfUnicodeText));
    EXPECT_EQ(std::string("\xE4\xBD\xA0\xE5\xA5\xBD copied\0", 14), read(platform::kCfText));

    ASSERT_EQ(0, xclip({"-i", "-t", "text/html"}, "<i>x</i>").exitCode);
    const uint32_t html = clipboard_->registerFormat("HTML Format");
    ASSERT_TRUE(QTest::qWaitFor([&] { return clipboard_->isFormatAvailable(html); }, 5000));
    EXPECT_EQ(std::vector<uint32_t>{html}, clipboard_->enumFormats());
    EXPECT_NE(std::string::npos, platform::x11::cfHtmlToHtml(read(html)).value_or("<refused>").find("<i>x</i>"));

    QImage image(2, 1, QImage::Format_RGB32);
    image.setPixel(0, 0, qRgb(1, 2, 3));
    image.setPixel(1, 0, qRgb(4, 5, 6));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    ASSERT_EQ(0, xclip({"-i", "-t", "image/png"}, png.toStdString()).exitCode);
    ASSERT_TRUE(QTest::qWaitFor([&] { return clipboard_->isFormatAvailable(platform::kCfDib); }, 5000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return updates_.load() == 3; }, 5000));
    const std::string dib = read(platform::kCfDib);
    ASSERT_EQ(40u + 2 * 4, dib.size());
    EXPECT_EQ(std::string("\x03\x02\x01", 3), dib.substr(40, 3)); // B, G, R
}

// Another program that takes the clipboard with this program's copy (a
// clipboard manager) repeats it; once the session that copy came from ended,
// the same bytes copied again are a new copy, whether the clipboard still
// held this program's offer or the program that repeated it.
TEST_F(X11ClipboardTest, ACopyOfThisProgramIsItsOwnOnlyUntilItsSessionEnds) {
    const std::string line = platform::utf16Bytes(u"the peer's line", true);
    const auto copiedAgain = [&] {
        const uint32_t before = clipboard_->sequenceNumber();
        EXPECT_EQ(0, xclip({"-i"}, "the peer's line").exitCode);
        EXPECT_TRUE(waitForForeignOffer(before));
        return clipboard_->foreignOfferRepeatsOwn();
    };
    offerTaken({{platform::kCfUnicodeText, line}});
    ASSERT_EQ("the peer's line", xclip({"-o", "-t", "UTF8_STRING"}).output);
    EXPECT_TRUE(copiedAgain()) << "within its session, the copy is this program's";
    EXPECT_TRUE(copiedAgain()) << "and stays so while the owners that follow repeat it";

    clipboard_->forgetOwnCopy();
    EXPECT_FALSE(clipboard_->foreignOfferRepeatsOwn());
    EXPECT_FALSE(copiedAgain()) << "held by another program when the session ended";

    offerTaken({{platform::kCfUnicodeText, line}});
    ASSERT_EQ("the peer's line", xclip({"-o", "-t", "UTF8_STRING"}).output);
    clipboard_->forgetOwnCopy();
    EXPECT_FALSE(copiedAgain()) << "held by this program when the session ended";
}

// The owner window goes without emptying the clipboard at its render-all (an
// engine window that is paused then, or finds the clipboard held): the
// formats it still promised go with it, and no program is offered them any
// more, to be refused at each paste.
TEST_F(X11ClipboardTest, FormatsTheOwnerWindowTookAlongAreNoLongerOffered) {
    offer({{platform::kCfUnicodeText, platform::utf16Bytes(u"the peer's text", true)}});
    ASSERT_NE(std::string::npos, xclip({"-o", "-t", "TARGETS"}).output.find("UTF8_STRING\n"));

    ASSERT_TRUE(platform::destroyWindow(window_));
    const std::string targets = xclip({"-o", "-t", "TARGETS"}).output;
    EXPECT_EQ(std::string::npos, targets.find("UTF8_STRING\n")) << targets;
    EXPECT_EQ(std::string::npos, targets.find("STRING\n")) << targets;
    EXPECT_NE(0, xclip({"-o", "-t", "UTF8_STRING"}).exitCode);
}

TEST_F(X11ClipboardTest, APasteTheOwnerCannotServeIsRefusedInTime) {
    // The owner renders nothing (the peer failed), and then one that takes
    // longer than a requester is kept waiting. Each offer is taken before its
    // paste starts, so the paste is asked of it.
    setRendered({});
    promiseTaken({platform::kCfUnicodeText});
    const XclipRun nothing = xclip({"-o", "-t", "UTF8_STRING"});
    EXPECT_NE(0, nothing.exitCode);
    EXPECT_LE(1, renders_.load());

    // A render that failed is not tried again for the same offer: the next
    // paste is refused at once.
    const int rendersBefore = renders_.load();
    EXPECT_NE(0, xclip({"-o", "-t", "STRING"}).exitCode);
    EXPECT_EQ(rendersBefore, renders_.load());

    // The first render of the next offer lasts until its requester has given
    // up (an owner that never answers): the requester is refused by the
    // serve time-out while the render still runs, not kept waiting for it.
    renders_ = 0;
    rendersDone_ = 0;
    slowRenders_ = 1;
    renderDelayMs_ = 60000;
    std::atomic<bool> pasteEnded{false};
    slowRenderEnds_ = [&pasteEnded] { return pasteEnded.load(); };
    offerTaken({{platform::kCfUnicodeText, platform::utf16Bytes(u"late", true)}});
    XclipRun slow;
    int rendersDoneWhenRefused = -1;
    std::thread paster([&] {
        slow = xclipBlocking({"-o", "-t", "UTF8_STRING"});
        rendersDoneWhenRefused = rendersDone_.load();
        pasteEnded = true;
    });
    // This thread renders, and its render waits for the paste to end.
    EXPECT_TRUE(QTest::qWaitFor([&] { return pasteEnded.load() && rendersDone_.load() == 1; }, 60000));
    paster.join();
    slowRenderEnds_ = nullptr;
    // Refused by the clipboard, not killed by xclipBlocking's cap of a hang.
    EXPECT_NE(-1, slow.exitCode);
    EXPECT_NE(0, slow.exitCode);
    EXPECT_EQ(0, rendersDoneWhenRefused);
    // The clipboard stays usable: the next paste is served.
    EXPECT_EQ("late", xclip({"-o", "-t", "UTF8_STRING"}).output);
}

// Another program's ownership ending, or a second program taking the
// clipboard, a few milliseconds before or after an offer of this process: the
// offer is never wiped by the older change, the selection and the clipboard
// always agree, and the clipboard never turns empty for its listeners (which
// would empty the peer's clipboard too).
TEST_F(X11ClipboardTest, OwnerChangesRacingOurOfferNeverWipeItNorAnnounceNothing) {
    enum class Other { Ends, CopiesAgain };
    for (Other other : {Other::Ends, Other::CopiesAgain}) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            const int offsetMs = attempt % 21 - 10;
            SCOPED_TRACE((other == Other::Ends ? "owner ends, " : "second copy, ") + std::to_string(offsetMs) + " ms");
            QProcess first;
            first.setProcessEnvironment(displayEnvironment());
            const uint32_t before = clipboard_->sequenceNumber();
            first.start("xclip", {"-selection", "clipboard", "-i", "-quiet"});
            first.write("local copy");
            first.closeWriteChannel();
            ASSERT_TRUE(waitForForeignOffer(before));
            QProcess second;
            second.setProcessEnvironment(displayEnvironment());
            auto otherAct = [&] {
                if (other == Other::Ends) {
                    first.kill();
                } else {
                    second.start("xclip", {"-selection", "clipboard", "-i", "-quiet"});
                    second.write("second copy");
                    second.closeWriteChannel();
                }
            };
            const std::string peer = "peer text " + std::to_string(attempt);
            const std::u16string peer16(peer.begin(), peer.end());
            if (offsetMs < 0) {
                otherAct();
                std::this_thread::sleep_for(std::chrono::milliseconds(-offsetMs));
                offer({{platform::kCfUnicodeText, platform::utf16Bytes(peer16, true)}});
            } else {
                offer({{platform::kCfUnicodeText, platform::utf16Bytes(peer16, true)}});
                std::this_thread::sleep_for(std::chrono::milliseconds(offsetMs));
                otherAct();
            }
            if (other == Other::Ends) {
                // Nobody else takes the clipboard: the offer is taken by this
                // program whenever the order came, and it never stays without
                // an owner. How long the taking takes is the load's.
                EXPECT_TRUE(QTest::qWaitFor([&] { return offerHeldBySelection(); }, 20000));
            } else {
                // The paste comes once the second copy has taken the clipboard:
                // before this offer (it lost it to the offer and ended) or after
                // it (the clipboard follows it). How long the second program
                // takes to start is the machine's load's to say.
                ASSERT_TRUE(QTest::qWaitFor(
                    [&] {
                        return second.state() == QProcess::NotRunning ||
                               clipboard_->getOwner() == X11Clipboard::kForeignOwner;
                    },
                    10000));
            }
            const XclipRun pasted = xclip({"-o", "-t", "UTF8_STRING"});
            if (other == Other::Ends) {
                EXPECT_EQ(peer, pasted.output);
                EXPECT_EQ(window_, clipboard_->getOwner());
            } else if (pasted.output == peer) {
                EXPECT_EQ(window_, clipboard_->getOwner());
            } else {
                // The second copy came last: the clipboard holds it too.
                EXPECT_EQ("second copy", pasted.output);
                EXPECT_TRUE(
                    QTest::qWaitFor([&] { return clipboard_->getOwner() == X11Clipboard::kForeignOwner; }, 2000));
                EXPECT_EQ("second copy\0"s, read(platform::kCfText));
            }
            for (QProcess *process : {&first, &second}) {
                process->kill();
                process->waitForFinished();
            }
        }
    }
    EXPECT_EQ(0, emptyAnnouncements_.load());
}

// While a paste waits for its render, the owner replaces its offer: the paste
// is refused at once, and a paste of the new offer is served as soon as the
// owner's thread is free. Renders to one owner come one at a time, so the new
// offer's render waits for the first one to return, never nests inside it.
TEST_F(X11ClipboardTest, APasteOfAReplacedOfferIsRefusedAtOnceAndTheNewOfferIsServed) {
    platform::x11::X11Selection::Timing timing;
    timing.serveTimeoutMs = 20000;
    ASSERT_NO_FATAL_FAILURE(reopen(timing));
    const uint32_t html = clipboard_->registerFormat("HTML Format");
    setRendered({{platform::kCfUnicodeText, platform::utf16Bytes(u"first", true)},
                 {html, platform::x11::htmlToCfHtml("<b>second</b>")}});
    slowRenders_ = 1;
    renderDelayMs_ = 6000;
    promiseTaken({platform::kCfUnicodeText});
    XclipRun second;
    std::atomic<bool> replaced{false};
    std::thread replacer([&] {
        const bool started = waitUntil([&] { return renders_.load() == 1; });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (started) {
            promise({html});
            second = xclipBlocking({"-o", "-t", "text/html"});
        }
        replaced = true;
    });
    const XclipRun first = xclip({"-o", "-t", "UTF8_STRING"});
    // The owner's thread goes on delivering its messages: the new offer's
    // render comes to it once the first has returned.
    EXPECT_TRUE(QTest::qWaitFor([&] { return replaced.load(); }, 30000));
    replacer.join();
    // Refused while its render still ran; the new offer's paste served once
    // that render returned, not at the serve time-out.
    EXPECT_NE(0, first.exitCode);
    EXPECT_EQ(0, first.rendersDoneAtEnd);
    EXPECT_EQ(0, second.exitCode);
    EXPECT_NE(std::string::npos, second.output.find("<b>second</b>"));
    EXPECT_LT(second.elapsedMs, timing.serveTimeoutMs);
    EXPECT_EQ(1, maxNestedRenders_.load());
}

// An owner that never renders: a paste that tries UTF8_STRING and then STRING
// waits for one render, not one per target, and both targets of the format
// share it.
TEST_F(X11ClipboardTest, TheTargetsOfOneFormatShareOneRenderAndItsRefusal) {
    platform::x11::X11Selection::Timing timing;
    timing.serveTimeoutMs = 20000;
    ASSERT_NO_FATAL_FAILURE(reopen(timing));
    setRendered({});
    slowRenders_ = 100;
    renderDelayMs_ = 1500;
    promiseTaken({platform::kCfUnicodeText});
    XclipRun other;
    std::thread alongside([&] { other = xclipBlocking({"-o", "-t", "TEXT"}); });
    const XclipRun pasted = xclip({"-o"});
    alongside.join();
    EXPECT_NE(0, pasted.exitCode);
    EXPECT_NE(0, other.exitCode);
    // The fallback target is refused with the render's failure, not left to
    // the serve time-out.
    EXPECT_EQ(1, renders_.load());
    EXPECT_LT(pasted.elapsedMs, timing.serveTimeoutMs);
}

// A large copy from one program to another on the same display, while this
// clipboard follows the owner and reads the text for its notice: the reader
// gets it whole every time, and the notice's read gives up early without
// leaving the owner waiting.
TEST_F(X11ClipboardTest, AnotherProgramsLargeCopyReachesItsReaderWhole) {
    const std::string large = quillon::test::largeLinedText(64u << 20);
    const std::string path = ::testing::TempDir() + "/x11_large_copy_" + std::to_string(::getpid()) + ".txt";
    const std::string pasted = ::testing::TempDir() + "/x11_large_paste_" + std::to_string(::getpid()) + ".txt";
    std::ofstream(path, std::ios::binary).write(large.data(), static_cast<std::streamsize>(large.size()));
    for (int attempt = 0; attempt < 10; ++attempt) {
        SCOPED_TRACE(attempt);
        const uint32_t before = clipboard_->sequenceNumber();
        QProcess owner;
        owner.setProcessEnvironment(displayEnvironment());
        owner.start("xclip", {"-selection", "clipboard", "-i", "-quiet", QString::fromStdString(path)});
        ASSERT_TRUE(waitForForeignOffer(before));
        // The listener's read of the text for its notice, as the engine does
        // on every change: too long for a notice, given up, and the owner is
        // free for the next requester when it returns (this owner serves one
        // large transfer at a time and drops requests that come meanwhile).
        EXPECT_EQ("<none>", read(platform::kCfText));
        QProcess reader;
        reader.setProcessEnvironment(displayEnvironment());
        reader.setStandardOutputFile(QString::fromStdString(pasted));
        reader.start("xclip", {"-selection", "clipboard", "-o"});
        ASSERT_TRUE(QTest::qWaitFor([&] { return reader.state() == QProcess::NotRunning; }, 60000));
        const std::string bytes = quillon::test::readBytes(pasted);
        EXPECT_EQ(large.size(), bytes.size());
        EXPECT_TRUE(bytes == large);
        owner.kill();
        owner.waitForFinished();
    }
    std::remove(path.c_str());
    std::remove(pasted.c_str());
}

// The clipboard ends while a render of its offer and another program's
// request wait on this thread: nothing it owned is touched after its end.
TEST_F(X11ClipboardTest, EndingWhileARenderWaitsIsSafe) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        SCOPED_TRACE(attempt);
        renders_ = 0;
        slowRenders_ = 1;
        renderDelayMs_ = 50;
        // Taken before the paste starts: the paste must wait for the render.
        offerTaken({{platform::kCfUnicodeText, platform::utf16Bytes(u"ending", true)}});
        QProcess paste;
        paste.setProcessEnvironment(displayEnvironment());
        paste.start("xclip", {"-selection", "clipboard", "-o"});
        // The render waits for this thread, which ends the clipboard first.
        // (The waits only guard against a hang: how long they take is the load's.)
        ASSERT_TRUE(QTest::qWaitFor([&] { return renders_.load() >= 1; }, 30000));
        clipboard_.reset();
        QTest::qWait(100);
        paste.waitForFinished(30000);
        platform::x11::X11Selection::Timing timing;
        timing.readTimeoutMs = 2000;
        timing.serveTimeoutMs = 1500;
        ASSERT_NO_FATAL_FAILURE(reopen(timing));
    }
}

// The X server goes away: reads end at once, and the clipboard goes on
// within this process.
TEST_F(X11ClipboardTest, AfterTheServerIsGoneReadsEndAtOnceAndTheClipboardStillWorks) {
    const uint32_t before = clipboard_->sequenceNumber();
    ASSERT_EQ(0, xclip({"-i"}, "copied").exitCode);
    ASSERT_TRUE(waitForForeignOffer(before));
    server_.kill();
    QTest::qWait(300);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ("<none>", read(platform::kCfUnicodeText));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    offer({{platform::kCfUnicodeText, platform::utf16Bytes(u"kept", true)}});
    EXPECT_EQ(platform::utf16Bytes(u"kept", true), read(platform::kCfUnicodeText));
}

} // namespace
