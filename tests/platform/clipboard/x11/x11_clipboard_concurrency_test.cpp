// The X11 desktop's clipboard while several things happen at once: other
// programs pasting several formats of one offer together, another program
// copying while a session of this process holds the clipboard open, a reader
// of this process reading a delayed format, the offer replaced while its
// renders wait, and the process ending while pastes are answered.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QProcess>
#include <QTest>
#include <gtest/gtest.h>

#include "platform/clipboard/x11/desktop_clipboard_choice.h"
#include "platform/clipboard/x11/x11_format_map.h"
#include "platform/text.h"
#include "x11_clipboard_fixture.h"

namespace {

using namespace std::string_literals;
using platform::x11::X11Clipboard;
using quillon::test::X11ClipboardTest;
using quillon::test::XclipRun;
using Clock = std::chrono::steady_clock;

// A 2 x 1 packed bitmap whose first pixel tells the offer it belongs to.
std::string dibOf(QRgb first) {
    QImage image(2, 1, QImage::Format_RGB32);
    image.setPixel(0, 0, first);
    image.setPixel(1, 0, qRgb(1, 2, 3));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return platform::x11::imageFileToDib(png.toStdString()).value();
}

// Several pastes started together, each of its own target.
struct Paste {
    std::string target;
    std::unique_ptr<QProcess> process;
};

class X11ClipboardConcurrencyTest : public X11ClipboardTest {
protected:
    std::vector<Paste> startPastes(const std::vector<std::string> &targets) {
        std::vector<Paste> pastes;
        for (const std::string &target : targets) {
            Paste paste{target, std::make_unique<QProcess>()};
            paste.process->setProcessEnvironment(displayEnvironment());
            paste.process->start("xclip", {"-selection", "clipboard", "-o", "-t", QString::fromStdString(target)});
            pastes.push_back(std::move(paste));
        }
        return pastes;
    }
    // Keeps this thread (the owner's) delivering renders until every paste ended.
    static bool finish(std::vector<Paste> &pastes) {
        const bool ended = QTest::qWaitFor(
            [&] {
                for (const Paste &paste : pastes) {
                    if (paste.process->state() != QProcess::NotRunning) {
                        return false;
                    }
                }
                return true;
            },
            20000);
        for (Paste &paste : pastes) {
            if (paste.process->state() != QProcess::NotRunning) {
                paste.process->kill();
                paste.process->waitForFinished();
            }
        }
        return ended;
    }
};

// 2, 3 and 4 other programs paste different formats of one offer together,
// while the owner delivers messages as it renders (as the engine does while
// it waits for the peer): its renders come one at a time, never one inside
// another, and every paste gets the bytes of its own format of that offer.
TEST_F(X11ClipboardConcurrencyTest, PastesOfSeveralFormatsTogetherAreRenderedOneAtATimeEachWithItsOwnBytes) {
    // The last of four pastes waits for three renders before its own: on a
    // loaded machine longer than the fixture's short wait for an answer.
    platform::x11::X11Selection::Timing timing;
    timing.serveTimeoutMs = 20000;
    ASSERT_NO_FATAL_FAILURE(reopen(timing));
    const uint32_t html = clipboard_->registerFormat("HTML Format");
    const uint32_t rtf = clipboard_->registerFormat("Rich Text Format");
    const std::vector<std::string> targets{"text/html", "UTF8_STRING", "image/png", "text/rtf"};
    renderPumpMs_ = 20;
    for (int round = 0; round < 24; ++round) {
        const size_t count = 2 + round % 3;
        SCOPED_TRACE("offer " + std::to_string(round) + ", " + std::to_string(count) + " pastes");
        const std::string tag = "offer " + std::to_string(round);
        offerTaken({{platform::kCfUnicodeText, platform::utf16Bytes(platform::utf8ToUtf16("text of " + tag), true)},
                    {html, platform::x11::htmlToCfHtml("<b>html of " + tag + "</b>")},
                    {rtf, "{\\rtf1 rtf of " + tag + "}"s + '\0'},
                    {platform::kCfDib, dibOf(qRgb(round, 100, 200))}});
        std::vector<std::string> chosen;
        for (size_t i = 0; i < count; ++i) {
            chosen.push_back(targets[(round + i) % targets.size()]);
        }
        std::vector<Paste> pastes = startPastes(chosen);
        ASSERT_TRUE(finish(pastes));
        for (Paste &paste : pastes) {
            SCOPED_TRACE(paste.target);
            EXPECT_EQ(QProcess::NormalExit, paste.process->exitStatus());
            EXPECT_EQ(0, paste.process->exitCode());
            const std::string output = paste.process->readAllStandardOutput().toStdString();
            if (paste.target == "UTF8_STRING") {
                EXPECT_EQ("text of " + tag, output);
            } else if (paste.target == "text/html") {
                // The page around the fragment, as the host's header names it.
                EXPECT_NE(std::string::npos, output.find("<!--StartFragment--><b>html of " + tag + "</b><!--End"))
                    << output;
            } else if (paste.target == "text/rtf") {
                EXPECT_EQ("{\\rtf1 rtf of " + tag + "}", output);
            } else {
                const QImage image = QImage::fromData(QByteArray::fromStdString(output), "PNG");
                ASSERT_EQ(QSize(2, 1), image.size());
                EXPECT_EQ(qRgb(round, 100, 200), image.pixel(0, 0) | 0xFF000000);
            }
        }
        EXPECT_EQ(1, maxNestedRenders_.load()) << "a render was delivered inside another";
    }
}

// The owner replaces its offer while a render of it waits and a second one
// is queued: both pastes are refused at once, the queued render never reaches
// the owner, and the one in progress is waited for once it returns.
TEST_F(X11ClipboardConcurrencyTest, AReplacedOffersQueuedRenderNeverReachesItsOwner) {
    platform::x11::X11Selection::Timing timing;
    timing.serveTimeoutMs = 20000;
    ASSERT_NO_FATAL_FAILURE(reopen(timing));
    const uint32_t html = clipboard_->registerFormat("HTML Format");
    renderDelayMs_ = 1500;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        renders_ = 0;
        slowRenders_ = 1;
        offerTaken({{platform::kCfUnicodeText, platform::utf16Bytes(u"old text", true)},
                    {html, platform::x11::htmlToCfHtml("<b>old</b>")}});
        // Targets xclip asks once (a refused UTF8_STRING is asked again as STRING).
        std::vector<Paste> pastes = startPastes({"text/plain", "text/html"});
        std::vector<Clock::time_point> ended(pastes.size());
        for (size_t i = 0; i < pastes.size(); ++i) {
            // Taken when the process ends, though the render still waits on this thread.
            QObject::connect(pastes[i].process.get(), qOverload<int, QProcess::ExitStatus>(&QProcess::finished),
                             [&ended, i] { ended[i] = Clock::now(); });
        }
        Clock::time_point replaced{};
        std::thread replacer([&] {
            // The first render waits on the test's thread, the second is asked.
            if (waitUntil([&] { return renders_.load() >= 1; })) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                replaced = Clock::now();
                offer({{platform::kCfUnicodeText, platform::utf16Bytes(u"new text", true)}});
            }
        });
        const bool finished = finish(pastes);
        replacer.join();
        ASSERT_TRUE(finished);
        for (size_t i = 0; i < pastes.size(); ++i) {
            EXPECT_LT(ended[i] - replaced, std::chrono::milliseconds(renderDelayMs_ - 500)) << pastes[i].target;
        }
        EXPECT_EQ(1, renders_.load()) << "a render of the replaced offer was still asked for";
        for (Paste &paste : pastes) {
            EXPECT_NE(0, paste.process->exitCode()) << paste.target;
        }
        // Once the owner returned, nothing of the old offer runs any more.
        EXPECT_TRUE(QTest::qWaitFor([&] { return clipboard_->offersRendering() == 0; }, 5000));
        EXPECT_EQ("new text", xclip({"-o", "-t", "UTF8_STRING"}).output);
    }
}

// Another program copies while a session of this process holds the clipboard
// open for longer than any retry would wait: its offer is published once the
// session closes, and of two copies made meanwhile only the newer.
TEST_F(X11ClipboardConcurrencyTest, AnotherProgramsCopyWaitsForTheClipboardToCloseAndIsPublishedThen) {
    struct Case {
        const char *name;
        std::vector<std::string> copies;
    };
    const std::vector<Case> cases{{"one copy", {"copied while open"}},
                                  {"a second copy supersedes the first", {"first copy", "second copy"}}};
    const platform::Hwnd holder =
        platform::createMessageWindow([](platform::Hwnd, uint32_t, uintptr_t, intptr_t) { return intptr_t{0}; });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t before = clipboard_->sequenceNumber();
        const int updatesBefore = updates_.load();
        ASSERT_TRUE(clipboard_->open(holder));
        for (const std::string &copy : c.copies) {
            ASSERT_EQ(0, xclip({"-i"}, copy).exitCode);
            // xclip takes the clipboard from a child it forks: two copies in a
            // row may take it in either order unless the first has taken it.
            const auto deadline = Clock::now() + std::chrono::seconds(30);
            while (xclip({"-o"}).output != copy) {
                ASSERT_LT(Clock::now(), deadline) << "xclip did not take the clipboard with " << copy;
                QTest::qWait(20);
            }
        }
        QTest::qWait(3200);
        EXPECT_EQ(before, clipboard_->sequenceNumber());
        ASSERT_TRUE(clipboard_->close());
        ASSERT_TRUE(waitForForeignOffer(before)) << "the copy was not published after the close";
        EXPECT_EQ(platform::utf16Bytes(platform::utf8ToUtf16(c.copies.back()), true), read(platform::kCfUnicodeText));
        QTest::qWait(300);
        EXPECT_EQ(before + 1, clipboard_->sequenceNumber()) << "a superseded copy was published too";
        EXPECT_EQ(updatesBefore + 1, updates_.load());
    }
    platform::destroyWindow(holder);
}

// The clipboard stops while another program's offer waits for a session to
// close: the wait ends at once, and nothing is published afterwards.
TEST_F(X11ClipboardConcurrencyTest, StoppingEndsAPublishThatWaitsForTheClipboardAtOnce) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        const uint32_t before = clipboard_->sequenceNumber();
        ASSERT_TRUE(clipboard_->open(window_));
        ASSERT_EQ(0, xclip({"-i"}, "copied " + std::to_string(attempt)).exitCode);
        // The owner's targets are read and the publish waits.
        QTest::qWait(500);
        const auto start = Clock::now();
        clipboard_->shutdown();
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
        ASSERT_TRUE(clipboard_->close());
        QTest::qWait(100);
        EXPECT_EQ(before, clipboard_->sequenceNumber());
        platform::x11::X11Selection::Timing timing;
        timing.readTimeoutMs = 2000;
        timing.serveTimeoutMs = 1500;
        ASSERT_NO_FATAL_FAILURE(reopen(timing));
    }
}

// A window of this process reads a format its owner renders on demand: the
// render fills the promise, which changes nothing anyone sees, so the reader's
// close neither takes the selection again (a paste of another program in
// flight would be refused) nor tells the listeners of a change.
TEST_F(X11ClipboardConcurrencyTest, AReadersSessionNeitherTakesTheSelectionAgainNorCountsAsAChange) {
    const platform::Hwnd reader =
        platform::createMessageWindow([](platform::Hwnd, uint32_t, uintptr_t, intptr_t) { return intptr_t{0}; });
    offerTaken({{platform::kCfUnicodeText, platform::utf16Bytes(u"read by a reader", true)}});
    const std::string taken = selectionTimestamp();
    const uint32_t sequence = clipboard_->sequenceNumber();
    const int updates = updates_.load();
    ASSERT_FALSE(taken.empty());
    ASSERT_TRUE(clipboard_->open(reader));
    EXPECT_EQ(platform::utf16Bytes(u"read by a reader", true), clipboard_->getData(platform::kCfUnicodeText));
    ASSERT_TRUE(clipboard_->close());
    QTest::qWait(200);
    EXPECT_EQ(taken, selectionTimestamp()) << "the reader's close took the selection again";
    EXPECT_EQ(sequence, clipboard_->sequenceNumber());
    EXPECT_EQ(updates, updates_.load());
    EXPECT_EQ("read by a reader", xclip({"-o", "-t", "UTF8_STRING"}).output);
    platform::destroyWindow(reader);
}

// The process's own clipboard (the one desktopClipboard() keeps until exit)
// in a child process that exits while other programs' pastes are answered:
// its threads end before anything they use is destroyed. Run as the child
// when QUILLON_X11_EXIT_CHILD is set.
TEST(X11ClipboardExitChild, ExitsWhilePastesAreAnswered) {
    const char *delay = std::getenv("QUILLON_X11_EXIT_CHILD");
    if (!delay) {
        GTEST_SKIP() << "the child of X11ClipboardExitTest";
    }
    platform::DesktopClipboard &clipboard = platform::desktopClipboard();
    const platform::Hwnd owner =
        platform::createMessageWindow([](platform::Hwnd, uint32_t, uintptr_t, intptr_t) { return intptr_t{0}; });
    // Large enough that converting it for a paste takes a while.
    const std::u16string text(1 << 20, u'\u4F60');
    ASSERT_TRUE(clipboard.open(owner));
    clipboard.empty();
    clipboard.setData(platform::kCfUnicodeText, platform::utf16Bytes(text, true));
    ASSERT_TRUE(clipboard.close());
    std::printf("ready\n");
    std::fflush(stdout);
    // The parent's pastes start; the process ends (the test returns, main
    // returns) while they are answered.
    QTest::qWait(std::atoi(delay));
}

class X11ClipboardExitTest : public X11ClipboardTest {};

TEST_F(X11ClipboardExitTest, AProcessThatExitsWhilePastesAreAnsweredEndsCleanly) {
    clipboard_.reset();
    QProcessEnvironment environment = displayEnvironment();
    // Not offscreen: the child's desktop clipboard is the display's (Qt
    // itself draws nowhere). What it leaks by leaving mid-test is no finding.
    environment.insert("QT_QPA_PLATFORM", "minimal");
    environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":detect_leaks=0");
    // The child runs its one test whichever shard of the run this is.
    for (const char *sharding : {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE"}) {
        environment.remove(sharding);
    }
    for (int attempt = 0; attempt < 20; ++attempt) {
        SCOPED_TRACE(attempt);
        environment.insert("QUILLON_X11_EXIT_CHILD", QString::number(150 + attempt * 7));
        QProcess child;
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(),
                    {"--gtest_filter=X11ClipboardExitChild.ExitsWhilePastesAreAnswered"});
        ASSERT_TRUE(child.waitForStarted(20000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return child.readAllStandardOutput().contains("ready"); }, 60000))
            << child.readAllStandardError().toStdString();
        std::vector<std::unique_ptr<QProcess>> pastes;
        for (int i = 0; i < 4; ++i) {
            pastes.push_back(std::make_unique<QProcess>());
            pastes.back()->setProcessEnvironment(displayEnvironment());
            pastes.back()->start("xclip", {"-selection", "clipboard", "-o", "-t", i % 2 ? "STRING" : "UTF8_STRING"});
        }
        ASSERT_TRUE(child.waitForFinished(30000)) << "the child did not end";
        const std::string errors = child.readAllStandardError().toStdString();
        EXPECT_EQ(QProcess::NormalExit, child.exitStatus());
        EXPECT_EQ(0, child.exitCode()) << errors;
        EXPECT_EQ(std::string::npos, errors.find("Sanitizer")) << errors;
        for (auto &paste : pastes) {
            // A request that reached the child's window as its connection
            // closed is never answered (the server tells its requester
            // nothing), and xclip waits for ever: no finding of the child's.
            if (!paste->waitForFinished(2000)) {
                paste->kill();
                paste->waitForFinished();
            }
        }
    }
}

} // namespace
