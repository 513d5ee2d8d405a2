// The emulated clipboard of a simulated desktop: opening, synthesised text,
// registered names, delayed rendering by the owner's thread, render-all when
// the owner goes, and format listeners.
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include "platform/clipboard/emulated_clipboard.h"
#include "platform/last_error.h"
#include "support/blocking_call.h"
#include "support/local_app_driver.h"

namespace {

bool pumpUntil(const std::function<bool()> &done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace

TEST(EmulatedClipboardTest, TextIsSynthesisedBothWaysAndTheOpenerIsExclusive) {
    platform::EmulatedClipboard desktop;
    quillon::test::LocalAppDriver app(desktop);
    ASSERT_TRUE(app.copyText("h\xC3\xA9"));
    EXPECT_EQ((std::vector<uint32_t>{platform::kCfText, platform::kCfUnicodeText}), desktop.enumFormats());
    const auto wide = app.paste(platform::kCfUnicodeText);
    ASSERT_TRUE(wide);
    EXPECT_EQ(std::string("h\0\xE9\0\0\0", 6), *wide);

    ASSERT_TRUE(app.hold(true));
    EXPECT_FALSE(desktop.open(0x1234));
    EXPECT_EQ(platform::kErrorAccessDenied, platform::getLastError());
    ASSERT_TRUE(app.hold(false));

    platform::EmulatedClipboard other;
    // The first registration fixes the name's case; later ones find it in any case.
    const uint32_t html = desktop.registerFormat("HTML Format");
    EXPECT_EQ(html, desktop.registerFormat("html format"));
    EXPECT_NE(desktop.registerFormat("HTML Format"), other.registerFormat("HTML Format"));
    EXPECT_EQ("HTML Format", desktop.formatName(desktop.registerFormat("HTML FORMAT")));
    EXPECT_EQ("", desktop.formatName(platform::kCfText));
}

// The owner renders on its own thread while the reader waits; when its window
// goes it is asked once to render everything, and what it still promises is dropped.
TEST(EmulatedClipboardTest, OwnerRendersOnItsThreadAndIsAskedToRenderAllWhenItGoes) {
    platform::EmulatedClipboard desktop;
    QThread ownerThread;
    ownerThread.start();
    QObject context;
    context.moveToThread(&ownerThread);
    std::atomic<platform::Hwnd> owner{0};
    std::atomic<int> renderAll{0};
    std::atomic<bool> onOwnerThread{false};
    const uint32_t lazy = desktop.registerFormat("Lazy");
    quillon::test::callOn(&context, [&] {
        owner = platform::createMessageWindow([&](platform::Hwnd, uint32_t msg, uintptr_t wParam, intptr_t) {
            if (msg == platform::kWmRenderFormat) {
                onOwnerThread = QThread::currentThread() == &ownerThread;
                desktop.setData(static_cast<uint32_t>(wParam), std::string("rendered"));
            } else if (msg == platform::kWmRenderAllFormats) {
                ++renderAll;
            }
            return intptr_t{0};
        });
        desktop.open(owner);
        desktop.empty();
        desktop.setData(lazy, std::nullopt);
        desktop.setData(platform::kCfDib, std::nullopt);
        desktop.close();
    });

    quillon::test::LocalAppDriver app(desktop);
    EXPECT_EQ("rendered", app.paste(lazy).value_or("<none>"));
    EXPECT_TRUE(onOwnerThread.load());

    quillon::test::callOn(&context, [&] { platform::destroyWindow(owner); });
    EXPECT_EQ(1, renderAll.load());
    EXPECT_EQ(std::vector<uint32_t>{lazy}, desktop.enumFormats());
    EXPECT_EQ(0u, desktop.getOwner());
    ownerThread.quit();
    ownerThread.wait();
    context.moveToThread(QThread::currentThread());
}

// The owner answers a render for another program only after its offer was
// replaced by another owner's promise of the same format: the late answer is
// refused, and the new offer's format is still what its own owner renders.
TEST(EmulatedClipboardTest, ALateRenderOfAReplacedOfferNeverFillsTheNextOffersPromise) {
    platform::EmulatedClipboard desktop;
    const uint32_t lazy = desktop.registerFormat("Lazy");
    QThread ownerThread;
    ownerThread.start();
    QObject context;
    context.moveToThread(&ownerThread);
    std::atomic<bool> asked{false};
    std::atomic<bool> replaced{false};
    std::atomic<int> lateAnswer{-1};
    platform::Hwnd first = 0;
    platform::Hwnd second = 0;
    quillon::test::callOn(&context, [&] {
        first = platform::createMessageWindow([&](platform::Hwnd, uint32_t msg, uintptr_t wParam, intptr_t) {
            if (msg == platform::kWmRenderFormat) {
                asked = true;
                while (!replaced) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                lateAnswer = desktop.setData(static_cast<uint32_t>(wParam), std::string("first offer")) ? 1 : 0;
            }
            return intptr_t{0};
        });
        second = platform::createMessageWindow([&](platform::Hwnd, uint32_t msg, uintptr_t wParam, intptr_t) {
            if (msg == platform::kWmRenderFormat) {
                desktop.setData(static_cast<uint32_t>(wParam), std::string("second offer"));
            }
            return intptr_t{0};
        });
        desktop.open(first);
        desktop.empty();
        desktop.setData(lazy, std::nullopt);
        desktop.close();
    });

    std::thread replacer([&] {
        while (!asked) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        while (!desktop.open(second)) {
            std::this_thread::yield();
        }
        desktop.empty();
        desktop.setData(lazy, std::nullopt);
        desktop.close();
        replaced = true;
    });
    EXPECT_EQ(nullptr, desktop.renderFormat(lazy, desktop.sequenceNumber()));
    replacer.join();
    EXPECT_EQ(0, lateAnswer.load());
    quillon::test::LocalAppDriver app(desktop);
    EXPECT_EQ("second offer", app.paste(lazy).value_or("<none>"));

    quillon::test::callOn(&context, [&] {
        platform::destroyWindow(first);
        platform::destroyWindow(second);
    });
    ownerThread.quit();
    ownerThread.wait();
    context.moveToThread(QThread::currentThread());
}

TEST(EmulatedClipboardTest, ListenersHearOfChangesOnly) {
    platform::EmulatedClipboard desktop;
    std::atomic<int> updates{0};
    const platform::Hwnd listener =
        platform::createMessageWindow([&](platform::Hwnd, uint32_t msg, uintptr_t, intptr_t) {
            if (msg == platform::kWmClipboardUpdate) {
                ++updates;
            }
            return intptr_t{0};
        });
    ASSERT_NE(0u, listener);
    ASSERT_TRUE(desktop.addFormatListener(listener));
    quillon::test::LocalAppDriver app(desktop);
    ASSERT_TRUE(app.copyText("one"));
    ASSERT_TRUE(pumpUntil([&] { return updates.load() == 1; }));
    ASSERT_TRUE(app.hold(true));
    ASSERT_TRUE(app.hold(false));
    ASSERT_TRUE(app.copyText("two"));
    ASSERT_TRUE(pumpUntil([&] { return updates.load() == 2; }));
    EXPECT_EQ(2, updates.load());
    platform::destroyWindow(listener);
}

// Readers that serve other programs take a format's bytes while its owner
// keeps replacing the offer: each reader gets one offer's bytes whole, and
// they stay whole after the offer they came from is gone.
TEST(EmulatedClipboardTest, RenderedBytesStayWholeWhileTheOfferChanges) {
    platform::EmulatedClipboard desktop;
    const std::string offers[2] = {std::string(256 << 10, 'a'), std::string(256 << 10, 'b')};
    std::atomic<bool> done{false};
    std::thread owner([&] {
        for (int i = 0; i < 300; ++i) {
            while (!desktop.open(0x1234)) {
                std::this_thread::yield();
            }
            desktop.empty();
            desktop.setData(platform::kCfUnicodeText, offers[i % 2]);
            desktop.close();
        }
        done = true;
    });
    size_t rendered = 0;
    size_t torn = 0;
    while (!done) {
        const std::shared_ptr<const std::string> bytes =
            desktop.renderFormat(platform::kCfUnicodeText, desktop.sequenceNumber());
        if (!bytes) {
            continue; // replaced between the two calls
        }
        ++rendered;
        // Looked at again once the owner has had time to replace it.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        torn += *bytes == offers[0] || *bytes == offers[1] ? 0 : 1;
    }
    owner.join();
    EXPECT_GT(rendered, 0u);
    EXPECT_EQ(0u, torn);
}
