// The emulated clipboard of a simulated desktop: opening, synthesised text,
// registered names, delayed rendering by the owner's thread, render-all when
// the owner goes, and format listeners.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include "base/tsan_annotations.h"
#include "platform/clipboard/emulated_clipboard.h"
#include "platform/last_error.h"
#include "platform/message_window.h"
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
    std::atomic<size_t> rendered{0};
    std::thread owner([&] {
        // An offer being built is never read: the reader gets its turn between
        // offers, however loaded the machine is.
        for (int i = 0; i < 300 || (rendered.load() == 0 && i < 20000); ++i) {
            while (!desktop.open(0x1234)) {
                std::this_thread::yield();
            }
            desktop.empty();
            desktop.setData(platform::kCfUnicodeText, offers[i % 2]);
            desktop.close();
            std::this_thread::yield();
        }
        done = true;
    });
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
    EXPECT_GT(rendered.load(), 0u);
    EXPECT_EQ(0u, torn);
}

namespace {

// A window of its own thread (with an event loop), as another program's
// clipboard owner is.
class OwnerThread {
public:
    explicit OwnerThread(platform::WindowProc proc) {
        thread_.start();
        context_.moveToThread(&thread_);
        call([&] { hwnd_ = platform::createMessageWindow(std::move(proc)); });
    }
    ~OwnerThread() {
        QThread *origin = QThread::currentThread();
        call([&] {
            platform::destroyThreadWindows();
            context_.moveToThread(origin);
        });
        thread_.quit();
        thread_.wait();
    }
    void call(const std::function<void()> &fn) { quillon::test::callOn(&context_, fn); }
    void post(const std::function<void()> &fn) {
        QMetaObject::invokeMethod(&context_, base::tsanHandOff(fn), Qt::QueuedConnection);
    }
    platform::Hwnd hwnd() const { return hwnd_; }

private:
    QThread thread_;
    QObject context_;
    platform::Hwnd hwnd_ = 0;
};

// Promises these formats as the owner.
void promise(platform::ClipboardStore &desktop, platform::Hwnd owner, const std::vector<uint32_t> &formats) {
    ASSERT_TRUE(desktop.open(owner));
    ASSERT_TRUE(desktop.empty());
    for (uint32_t format : formats) {
        ASSERT_TRUE(desktop.setData(format, std::nullopt));
    }
    ASSERT_TRUE(desktop.close());
}

} // namespace

// Readers of several formats of one offer ask at once, while the owner's
// render waits in a way that delivers its thread's messages (as the engine's
// wait for the peer does): the owner never gets a render inside a render, and
// each reader gets its own format's bytes. A render the owner asks for on its
// own thread while it renders is refused rather than nested.
TEST(EmulatedClipboardTest, RendersToOneOwnerComeOneAtATime) {
    for (int readers : {2, 3, 4}) {
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(std::to_string(readers) + " readers, round " + std::to_string(round));
            platform::EmulatedClipboard desktop;
            std::vector<uint32_t> formats;
            for (int i = 0; i < readers; ++i) {
                formats.push_back(desktop.registerFormat("Lazy " + std::to_string(i)));
            }
            const uint32_t unread = desktop.registerFormat("Unread");
            std::atomic<int> depth{0};
            std::atomic<int> deepest{0};
            std::atomic<int> nestedAnswers{0};
            std::unique_ptr<platform::WaitEvent> never = platform::createManualResetEvent();
            OwnerThread owner([&](platform::Hwnd, uint32_t msg, uintptr_t wParam, intptr_t) -> intptr_t {
                if (msg != platform::kWmRenderFormat) {
                    return 0;
                }
                const int now = ++depth;
                deepest = std::max(deepest.load(), now);
                if (now == 1) {
                    // The owner's own read of a format nobody rendered yet, inside its render.
                    nestedAnswers += desktop.renderFormat(unread, desktop.sequenceNumber()) ? 1 : 0;
                }
                platform::Waitable *objects[] = {never.get()};
                platform::msgWaitForMultipleObjects(objects, 1, 10);
                desktop.setData(static_cast<uint32_t>(wParam), "bytes of " + std::to_string(wParam));
                --depth;
                return 0;
            });
            std::vector<uint32_t> promised = formats;
            promised.push_back(unread);
            owner.call([&] { promise(desktop, owner.hwnd(), promised); });

            const uint32_t sequence = desktop.sequenceNumber();
            std::atomic<int> ready{0};
            std::vector<std::shared_ptr<const std::string>> got(formats.size());
            std::vector<std::thread> threads;
            for (size_t i = 0; i < formats.size(); ++i) {
                threads.emplace_back([&, i] {
                    ++ready;
                    while (ready.load() < readers) {
                        std::this_thread::yield();
                    }
                    got[i] = desktop.renderFormat(formats[i], sequence);
                });
            }
            for (auto &thread : threads) {
                thread.join();
            }
            EXPECT_EQ(1, deepest.load());
            EXPECT_EQ(0, nestedAnswers.load());
            for (size_t i = 0; i < formats.size(); ++i) {
                ASSERT_TRUE(got[i]) << "format " << formats[i];
                EXPECT_EQ("bytes of " + std::to_string(formats[i]), *got[i]);
            }
            EXPECT_EQ(sequence, desktop.sequenceNumber());
        }
    }
}

// Owner A answers a render after owner B replaced its offer with one that
// promises nothing of A's: whether or not a reader holds the clipboard open
// then, A's bytes are refused and B's offer keeps exactly its own formats.
TEST(EmulatedClipboardTest, ALateAnswerNeverJoinsAnOfferThatDoesNotPromiseItsFormat) {
    for (bool heldOpen : {false, true}) {
        SCOPED_TRACE(heldOpen ? "a reader holds the clipboard open" : "nobody holds the clipboard");
        platform::EmulatedClipboard desktop;
        const uint32_t ofA = desktop.registerFormat("Format of A");
        const uint32_t ofB = desktop.registerFormat("Format of B");
        constexpr platform::Hwnd kOwnerB = 0x2222;
        constexpr platform::Hwnd kReader = 0x3333;
        std::atomic<bool> asked{false};
        std::atomic<bool> replaced{false};
        std::atomic<int> lateAnswer{-1};
        OwnerThread ownerA([&](platform::Hwnd, uint32_t msg, uintptr_t wParam, intptr_t) -> intptr_t {
            if (msg == platform::kWmRenderFormat) {
                asked = true;
                while (!replaced) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                lateAnswer = desktop.setData(static_cast<uint32_t>(wParam), std::string("A's bytes")) ? 1 : 0;
            }
            return 0;
        });
        ownerA.call([&] { promise(desktop, ownerA.hwnd(), {ofA}); });

        std::thread replacer([&] {
            while (!asked) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_TRUE(desktop.open(kOwnerB));
            desktop.empty();
            desktop.setData(ofB, std::string("B's bytes"));
            desktop.close();
            if (heldOpen) {
                ASSERT_TRUE(desktop.open(kReader));
            }
            replaced = true;
        });
        EXPECT_EQ(nullptr, desktop.renderFormat(ofA, desktop.sequenceNumber()));
        replacer.join();
        EXPECT_EQ(0, lateAnswer.load());
        const uint32_t sequence = desktop.sequenceNumber();
        if (heldOpen) {
            EXPECT_EQ(platform::ClipboardStore::Closed::Read, desktop.closeSession());
        }
        EXPECT_EQ(sequence, desktop.sequenceNumber());
        EXPECT_EQ(std::vector<uint32_t>{ofB}, desktop.enumFormats());
        EXPECT_FALSE(desktop.isFormatAvailable(ofA));
        EXPECT_EQ(kOwnerB, desktop.getOwner());
    }
}

// A reader's session (open, a delayed format rendered by its owner, close)
// and a render for a reader that serves others change nothing a listener
// sees: no new sequence number, no WM_CLIPBOARDUPDATE, the session closes as
// a read. The owner's next copy is a change again.
TEST(EmulatedClipboardTest, ReadsAndRendersAreNoChange) {
    platform::EmulatedClipboard desktop;
    const uint32_t lazy = desktop.registerFormat("Lazy");
    const uint32_t other = desktop.registerFormat("Other");
    std::atomic<int> updates{0};
    const platform::Hwnd listener =
        platform::createMessageWindow([&](platform::Hwnd, uint32_t msg, uintptr_t, intptr_t) {
            updates += msg == platform::kWmClipboardUpdate ? 1 : 0;
            return intptr_t{0};
        });
    ASSERT_TRUE(desktop.addFormatListener(listener));
    OwnerThread owner([&](platform::Hwnd, uint32_t msg, uintptr_t wParam, intptr_t) -> intptr_t {
        if (msg == platform::kWmRenderFormat) {
            desktop.setData(static_cast<uint32_t>(wParam), std::string("rendered"));
        }
        return 0;
    });
    owner.call([&] { promise(desktop, owner.hwnd(), {lazy, other, platform::kCfUnicodeText}); });
    ASSERT_TRUE(pumpUntil([&] { return updates.load() == 1; }));
    const uint32_t sequence = desktop.sequenceNumber();

    quillon::test::LocalAppDriver app(desktop);
    EXPECT_EQ("rendered", app.paste(lazy).value_or("<none>"));
    ASSERT_TRUE(desktop.open(0x4444));
    EXPECT_EQ("rendered", desktop.getData(other).value_or("<none>"));
    EXPECT_EQ(platform::ClipboardStore::Closed::Read, desktop.closeSession());
    ASSERT_TRUE(desktop.renderFormat(platform::kCfUnicodeText, sequence));
    EXPECT_EQ(sequence, desktop.sequenceNumber());

    // The copy's notice comes after any the reads would have posted.
    ASSERT_TRUE(app.copyText("changed"));
    ASSERT_TRUE(pumpUntil([&] { return updates.load() >= 2; }));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_EQ(2, updates.load());
    EXPECT_EQ(sequence + 1, desktop.sequenceNumber());
    platform::destroyWindow(listener);
}

// A store freed while its owner's window is asked to render everything (the
// window going away on its own thread): freeing waits for that call, which
// still uses the store once the owner has answered.
TEST(EmulatedClipboardTest, AStoreFreedDuringRenderAllOutlivesTheCall) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto *desktop = new platform::EmulatedClipboard;
        const uint32_t lazy = desktop->registerFormat("Lazy");
        std::atomic<bool> renderingAll{false};
        std::atomic<bool> freeing{false};
        std::atomic<bool> destroyed{false};
        OwnerThread owner([&](platform::Hwnd, uint32_t msg, uintptr_t, intptr_t) -> intptr_t {
            if (msg == platform::kWmRenderAllFormats) {
                renderingAll = true;
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (!freeing && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::yield();
                }
                // The free has its chance to run ahead of the call's end.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return 0;
        });
        owner.call([&] { promise(*desktop, owner.hwnd(), {lazy}); });
        const platform::Hwnd hwnd = owner.hwnd();
        owner.post([&, hwnd] {
            platform::destroyWindow(hwnd);
            destroyed = true;
        });
        ASSERT_TRUE(pumpUntil([&] { return renderingAll.load(); }));
        freeing = true;
        delete desktop;
        ASSERT_TRUE(pumpUntil([&] { return destroyed.load(); }));
    }
}
