#pragma once

// The X11 desktop's clipboard on an X server of the test's own, with an owner
// and listener window on the test's thread (as the engine's) that renders
// what setRendered gave, and xclip as the other program.
//
//   TEST_F(X11ClipboardTest, ...) {
//       offer({{platform::kCfUnicodeText, platform::utf16Bytes(u"text", true)}});
//       EXPECT_EQ("text", xclip({"-o", "-t", "UTF8_STRING"}).output);
//   }
//
// Threading rule: the window renders on the test's thread, so a test that
// waits for a paste keeps that thread pumping (xclip) or waits from another
// thread (xclipBlocking).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <gtest/gtest.h>

#include "platform/clipboard/x11/x11_clipboard.h"
#include "support/xvfb_display.h"

namespace quillon::test {

using platform::x11::X11Clipboard;

struct XclipRun {
    int exitCode = -1;
    std::string output;
    int64_t elapsedMs = 0;
    // The renders of this process that had returned when it ended.
    int rendersDoneAtEnd = -1;
};

class X11ClipboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(server_.display().empty()) << "Xvfb did not start";
        platform::x11::X11Selection::Timing timing;
        timing.readTimeoutMs = 2000;
        timing.serveTimeoutMs = 1500;
        // The owner and listener window, as the engine's, on this thread.
        window_ = platform::createMessageWindow([this](platform::Hwnd, uint32_t msg, uintptr_t wParam, intptr_t) {
            if (msg == platform::kWmRenderFormat) {
                // A render delivered while another waits: a nested request.
                const int depth = ++rendering_;
                maxNestedRenders_ = std::max(maxNestedRenders_.load(), depth);
                if (renders_++ < slowRenders_) {
                    // Until the test's condition holds, at most renderDelayMs_.
                    [[maybe_unused]] const bool ended =
                        QTest::qWaitFor([this] { return slowRenderEnds_ && slowRenderEnds_(); }, renderDelayMs_);
                } else if (renderPumpMs_ > 0) {
                    // As the engine, which delivers messages while it waits
                    // for the peer's bytes.
                    QTest::qWait(renderPumpMs_);
                }
                std::optional<std::string> bytes;
                {
                    std::lock_guard<std::mutex> lock(renderedMutex_);
                    auto it = rendered_.find(static_cast<uint32_t>(wParam));
                    if (it != rendered_.end()) {
                        bytes = it->second;
                    }
                }
                if (bytes && clipboard_) {
                    clipboard_->setData(static_cast<uint32_t>(wParam), std::move(bytes));
                }
                --rendering_;
                ++rendersDone_;
            } else if (msg == platform::kWmClipboardUpdate) {
                ++updates_;
                // What the engine would announce to the peer now.
                if (clipboard_ && clipboard_->enumFormats().empty()) {
                    ++emptyAnnouncements_;
                }
            }
            return intptr_t{0};
        });
        ASSERT_NO_FATAL_FAILURE(reopen(timing));
    }
    // A clipboard of its own on the test's display, with these waits.
    void reopen(platform::x11::X11Selection::Timing timing) {
        clipboard_.reset();
        clipboard_ = X11Clipboard::open(server_.display().c_str(), timing);
        ASSERT_TRUE(clipboard_);
        ASSERT_TRUE(clipboard_->addFormatListener(window_));
    }
    void setRendered(std::map<uint32_t, std::string> formats) {
        std::lock_guard<std::mutex> lock(renderedMutex_);
        rendered_ = std::move(formats);
    }
    // Promises these formats, rendered on demand from what setRendered gave;
    // from any thread, as the engine's offers of the peer's formats.
    void promise(const std::vector<uint32_t> &formats) {
        ASSERT_TRUE(waitUntil([&] { return clipboard_->open(window_); }));
        clipboard_->empty();
        for (uint32_t format : formats) {
            clipboard_->setData(format, std::nullopt);
        }
        ASSERT_TRUE(clipboard_->close());
    }
    // Polls without running events: for threads that have no event loop.
    template <typename Condition> static bool waitUntil(Condition condition) {
        for (int attempt = 0; attempt < 500; ++attempt) {
            if (condition()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    bool waitForForeignOffer(uint32_t sequenceBefore) {
        return QTest::qWaitFor(
            [&] {
                return clipboard_->getOwner() == X11Clipboard::kForeignOwner &&
                       clipboard_->sequenceNumber() != sequenceBefore;
            },
            5000);
    }
    QProcessEnvironment displayEnvironment() const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", QString::fromStdString(server_.display()));
        return environment;
    }
    // xclip from a thread that runs no event loop, waiting for its end.
    XclipRun xclipBlocking(const QStringList &arguments) {
        QProcess process;
        process.setProcessEnvironment(displayEnvironment());
        const auto start = std::chrono::steady_clock::now();
        process.start("xclip", QStringList{"-selection", "clipboard"} + arguments);
        XclipRun run;
        if (!process.waitForFinished(20000)) {
            process.kill();
            process.waitForFinished();
            return run;
        }
        run.elapsedMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        run.rendersDoneAtEnd = rendersDone_.load();
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
        run.output = process.readAllStandardOutput().toStdString();
        return run;
    }
    void TearDown() override {
        if (clipboard_) {
            clipboard_->shutdown();
        }
        platform::destroyWindow(window_);
    }

    // Offers these formats as the engine offers the peer's: rendered on demand.
    void offer(std::map<uint32_t, std::string> formats) {
        const std::vector<uint32_t> promised = formatsOf(formats);
        setRendered(std::move(formats));
        promise(promised);
    }
    static std::vector<uint32_t> formatsOf(const std::map<uint32_t, std::string> &formats) {
        std::vector<uint32_t> promised;
        for (const auto &entry : formats) {
            promised.push_back(entry.first);
        }
        return promised;
    }

    XclipRun xclip(const QStringList &arguments, const std::string &input = {}) {
        QProcess process;
        process.setProcessEnvironment(displayEnvironment());
        const auto start = std::chrono::steady_clock::now();
        auto end = start;
        int rendersDone = -1;
        // Taken when the process ends, even while a render on this thread still waits.
        QObject::connect(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), [&] {
            end = std::chrono::steady_clock::now();
            rendersDone = rendersDone_.load();
        });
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
        run.rendersDoneAtEnd = rendersDone;
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
            return run;
        }
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
        run.output = process.readAllStandardOutput().toStdString();
        return run;
    }

    // Whether the selection is this program's: its targets are the ones this
    // clipboard offers for text (xclip offers no "text/plain").
    bool offerHeldBySelection() {
        return xclip({"-o", "-t", "TARGETS"}).output.find("text/plain") != std::string::npos;
    }
    // The timestamp of this program's latest taking of the selection (empty
    // while nobody owns it).
    std::string selectionTimestamp() { return xclip({"-o", "-t", "TIMESTAMP"}).output; }
    // Promises these formats and waits until the selection is taken with
    // them, so that a paste started next is asked of this offer. The wait
    // only guards against a hang: how long the taking takes is the load's.
    void promiseTaken(const std::vector<uint32_t> &formats) {
        const std::string before = selectionTimestamp();
        promise(formats);
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                const std::string now = selectionTimestamp();
                return !now.empty() && now != before;
            },
            30000));
    }
    // As offer, and waits as promiseTaken.
    void offerTaken(std::map<uint32_t, std::string> formats) {
        const std::vector<uint32_t> promised = formatsOf(formats);
        setRendered(std::move(formats));
        promiseTaken(promised);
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
    std::mutex renderedMutex_;
    std::map<uint32_t, std::string> rendered_;
    std::atomic<int> renders_{0};
    std::atomic<int> rendering_{0};
    std::atomic<int> maxNestedRenders_{0};
    int renderPumpMs_ = 0;
    std::atomic<int> updates_{0};
    std::atomic<int> emptyAnnouncements_{0};
    std::atomic<int> rendersDone_{0};
    int slowRenders_ = 0;
    int renderDelayMs_ = 4000;
    // Ends a slow render before renderDelayMs_ once it holds (the test's thread).
    std::function<bool()> slowRenderEnds_;
};

} // namespace quillon::test
