// The X11 desktop's clipboard against an X server of the test's own, with
// xclip as the other program: this process's offers (delayed rendering by the
// owner's window) reach it, its copies reach this process's listeners, and a
// paste that its owner cannot serve is refused in time, never left waiting.
#include <atomic>
#include <chrono>
#include <map>

#include <QBuffer>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <gtest/gtest.h>

#include "platform/text.h"
#include "platform/x11_clipboard/x11_clipboard.h"
#include "platform/x11_clipboard/x11_format_map.h"
#include "support/xvfb_display.h"

namespace {

using platform::x11::X11Clipboard;

struct XclipRun {
    int exitCode = -1;
    std::string output;
    int64_t elapsedMs = 0;
};

class X11ClipboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(server_.display().empty()) << "Xvfb did not start";
        platform::x11::X11Selection::Timing timing;
        timing.readTimeoutMs = 2000;
        timing.serveTimeoutMs = 1500;
        clipboard_ = X11Clipboard::open(server_.display().c_str(), timing);
        ASSERT_TRUE(clipboard_);
        // The owner and listener window, as the engine's, on this thread.
        window_ = platform::createMessageWindow([this](platform::Hwnd, uint32_t msg, uintptr_t wParam, intptr_t) {
            if (msg == platform::kWmRenderFormat) {
                if (renders_++ < slowRenders_) {
                    QTest::qWait(4000);
                }
                auto it = rendered_.find(static_cast<uint32_t>(wParam));
                if (it != rendered_.end()) {
                    clipboard_->setData(it->first, it->second);
                }
            } else if (msg == platform::kWmClipboardUpdate) {
                ++updates_;
            }
            return intptr_t{0};
        });
        ASSERT_TRUE(clipboard_->addFormatListener(window_));
    }
    void TearDown() override {
        if (clipboard_) {
            clipboard_->shutdown();
        }
        platform::destroyWindow(window_);
    }

    // Offers these formats as the engine offers the peer's: rendered on demand.
    void offer(std::map<uint32_t, std::string> formats) {
        rendered_ = std::move(formats);
        ASSERT_TRUE(clipboard_->open(window_));
        clipboard_->empty();
        for (const auto &entry : rendered_) {
            clipboard_->setData(entry.first, std::nullopt);
        }
        ASSERT_TRUE(clipboard_->close());
    }

    XclipRun xclip(const QStringList &arguments, const std::string &input = {}) {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", QString::fromStdString(server_.display()));
        process.setProcessEnvironment(environment);
        const auto start = std::chrono::steady_clock::now();
        auto end = start;
        // Taken when the process ends, even while a render on this thread still waits.
        QObject::connect(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished),
                         [&end] { end = std::chrono::steady_clock::now(); });
        process.start("xclip", QStringList{"-selection", "clipboard"} + arguments);
        if (!input.empty() || arguments.contains("-i")) {
            process.write(input.data(), static_cast<qint64>(input.size()));
            process.closeWriteChannel();
        }
        // The owner's window renders on this thread: keep it pumping.
        [[maybe_unused]] const bool ended =
            QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 20000);
        XclipRun run;
        run.elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
            return run;
        }
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
        run.output = process.readAllStandardOutput().toStdString();
        return run;
    }

    std::string read(uint32_t format) {
        // As any program does: the clipboard may be held a moment by the
        // thread that publishes another program's offer.
        EXPECT_TRUE(QTest::qWaitFor([&] { return clipboard_->open(window_); }, 2000));
        std::optional<std::string> bytes = clipboard_->getData(format);
        clipboard_->close();
        return bytes.value_or("<none>");
    }

    quillon::test::XvfbDisplay server_;
    std::unique_ptr<X11Clipboard> clipboard_;
    platform::Hwnd window_ = 0;
    std::map<uint32_t, std::string> rendered_;
    std::atomic<int> renders_{0};
    std::atomic<int> updates_{0};
    int slowRenders_ = 0;
};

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

TEST_F(X11ClipboardTest, APasteTheOwnerCannotServeIsRefusedInTime) {
    // The owner renders nothing (the peer failed), and then one that takes
    // longer than a requester is kept waiting.
    offer({});
    ASSERT_TRUE(clipboard_->open(window_));
    clipboard_->setData(platform::kCfUnicodeText, std::nullopt);
    ASSERT_TRUE(clipboard_->close());
    const XclipRun nothing = xclip({"-o", "-t", "UTF8_STRING"});
    EXPECT_NE(0, nothing.exitCode);
    EXPECT_LE(1, renders_.load());

    // The first render takes longer than the requester may wait; the
    // requester's next try waits behind it and is refused in time too.
    renders_ = 0;
    slowRenders_ = 1;
    rendered_ = {{platform::kCfUnicodeText, platform::utf16Bytes(u"late", true)}};
    const XclipRun slow = xclip({"-o", "-t", "UTF8_STRING"});
    EXPECT_NE(0, slow.exitCode);
    EXPECT_LT(slow.elapsedMs, 3500);
    // The clipboard stays usable: the next paste is served.
    ASSERT_TRUE(QTest::qWaitFor([&] { return renders_.load() >= 1; }, 5000));
    EXPECT_EQ("late", xclip({"-o", "-t", "UTF8_STRING"}).output);
}

} // namespace
