// The engine window: whose copies it ignores, the remote-session pause and its
// re-evaluation, render-all, and the private message's records.
#include <atomic>
#include <future>

#include "clipboard_fixture.h"
#include "platform/message_window.h"

using namespace clipboard_test;

namespace {

class WindowTest : public ClipboardTest {
protected:
    void TearDown() override {
        for (auto &engine : engines) {
            engine->stop();
        }
        engines.clear();
        ClipboardTest::TearDown();
    }
    Clipboard &startEngine(platform::EmulatedClipboard &on) {
        auto engine = std::make_shared<Clipboard>();
        engine->set_desktop(&on);
        sent.install(*engine);
        EXPECT_TRUE(engine->start("controlled"));
        EXPECT_TRUE(waitFor([&] { return engine->get_hwnd() != 0; }));
        engines.push_back(engine);
        return *engine;
    }
    // Delivers a message to the engine window and waits until the engine
    // thread has handled it.
    static void deliver(Clipboard &engine, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
        std::atomic<bool> done{false};
        std::thread sender([&] {
            platform::sendMessage(engine.get_hwnd(), msg, wParam, lParam);
            done = true;
        });
        waitFor([&] { return done.load(); });
        sender.join();
    }

    platform::EmulatedClipboard desktop;
    SentLog sent;
    std::vector<std::shared_ptr<Clipboard>> engines;
};

class CountingCommand : public ClipStreamCommand {
public:
    CountingCommand(std::atomic<int> &ran, std::atomic<int> &refused) : ran_(ran), refused_(refused) {}
    void run(Clipboard &) override { ++ran_; }
    void refuse() override { ++refused_; }

private:
    std::atomic<int> &ran_;
    std::atomic<int> &refused_;
};

// Holds the engine thread until released (bounded).
class HoldingCommand : public ClipStreamCommand {
public:
    HoldingCommand(std::atomic<bool> &holding, std::shared_future<void> released)
        : holding_(holding), released_(std::move(released)) {}
    void run(Clipboard &) override {
        holding_ = true;
        released_.wait_for(std::chrono::seconds(20));
    }
    void refuse() override {}

private:
    std::atomic<bool> &holding_;
    std::shared_future<void> released_;
};

} // namespace

// Two engines on one desktop: the other's copy is this process's own.
TEST_F(WindowTest, CopiesOfAnyEngineOfTheProcessAreSkipped) {
    Clipboard &first = startEngine(desktop);
    Clipboard &second = startEngine(desktop);
    second.set_clipboard_text("from the peer");
    ASSERT_TRUE(waitFor([&] { return log.count("self-owner, skip") >= 2; }));
    (void)first;

    quillon::test::LocalAppDriver app(desktop);
    const int before = log.count("self-owner, skip");
    ASSERT_TRUE(app.copyText("local"));
    ASSERT_TRUE(waitFor([&] { return log.count("WM_CLIPBOARDUPDATE") >= 4; }));
    EXPECT_EQ(before, log.count("self-owner, skip"));
}

// A copy made just before the session ends queues the engine's format list on
// the task thread; run after the stop, it would read a desktop the engine no
// longer serves (gone with its owner) and offer the peer a list nobody asked for.
TEST_F(WindowTest, WorkQueuedBeforeTheStopDoesNothingAfterIt) {
    Clipboard &engine = startEngine(desktop);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding{false};
    sink.postWorkTask(
        [&holding, released] {
            holding = true;
            released.wait_for(std::chrono::seconds(20));
        },
        0, false);
    ASSERT_TRUE(waitFor([&] { return holding.load(); }));

    quillon::test::LocalAppDriver app(desktop);
    ASSERT_TRUE(app.copyText("first"));
    ASSERT_TRUE(app.copyText("second"));
    // The second copy finds the first one's list still queued.
    ASSERT_TRUE(waitFor([&] { return log.count("send_format_list skipped: pending") >= 1; }));
    engine.stop();
    release.set_value();
    sink.runOnWorker([] {});

    EXPECT_EQ(0, log.count("numFormats = "));
    EXPECT_EQ(0, log.count("OpenClipboard failed"));
    std::lock_guard<std::mutex> lock(sent.mutex);
    EXPECT_TRUE(sent.requests.empty());
}

TEST_F(WindowTest, RemoteSessionPinnedOnIgnoresRenderRequests) {
    pinRemoteSession(true);
    Clipboard &engine = startEngine(desktop);
    EXPECT_TRUE(waitFor([&] { return log.has("info", "in_remote_session:1"); }));
    deliver(engine, platform::kWmRenderFormat, platform::kCfText, 0);
    EXPECT_TRUE(log.has("error", "clipboard is null or in remote session"));
}

// Lock, unlock, logon, logoff and remote disconnect re-evaluate the session;
// a remote connect alone does not.
TEST_F(WindowTest, SessionChangesReevaluateRemoteSession) {
    Clipboard &engine = startEngine(desktop);
    // An accepted render request waits for a peer that never answers here.
    engine.set_peer_timeout_ms(50);
    // The window reads the session state once it exists on its own thread; the
    // first step pins another answer, so wait for the window's own reading.
    ASSERT_TRUE(waitFor([&] { return log.has("info", "in_remote_session:0"); }));
    struct Step {
        bool hostRemote;
        uint32_t code;
        int expected;
    };
    const Step steps[] = {{true, 3, 0}, {true, 7, 1}, {false, 3, 1}, {false, 8, 0}, {true, 5, 1}, {false, 4, 0}};
    int handled = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE("code " + std::to_string(step.code));
        pinRemoteSession(step.hostRemote);
        platform::fireSessionChange(step.code, 1);
        ++handled;
        ASSERT_TRUE(waitFor([&] { return log.count("event:") >= handled; }));
        // A render request shows whether the window counts itself as remote.
        const int refusedBefore = log.count("clipboard is null or in remote session");
        deliver(engine, platform::kWmRenderFormat, platform::kCfText, 0);
        EXPECT_EQ(step.expected, log.count("clipboard is null or in remote session") - refusedBefore);
    }
}

TEST_F(WindowTest, RenderAllEmptiesTheClipboardInsteadOfRendering) {
    Clipboard &engine = startEngine(desktop);
    // The engine offers a format it would render on demand.
    ASSERT_TRUE(desktop.open(engine.get_hwnd()));
    desktop.empty();
    desktop.setData(desktop.registerFormat("Private Thing"), std::nullopt);
    desktop.close();
    deliver(engine, platform::kWmRenderAllFormats, 0, 0);
    EXPECT_TRUE(desktop.enumFormats().empty());

    // At the stop the offer is withdrawn as well, not rendered.
    ASSERT_TRUE(desktop.open(engine.get_hwnd()));
    desktop.empty();
    desktop.setData(platform::kCfUnicodeText, std::nullopt);
    desktop.close();
    engine.stop();
    EXPECT_TRUE(desktop.enumFormats().empty());
    EXPECT_EQ(0u, desktop.getOwner());
}

// The stop reaches the engine thread while it is busy: the window goes only
// when that thread ends, after the stopping thread has done its part. The
// render-all of the window's end still opens the clipboard with it and
// empties it: no offer of formats nobody can render any more is left (on
// the X11 desktop the selection would go on listing them, each read refused).
TEST_F(WindowTest, RenderAllAtTheEndOfABusyEngineThreadStillEmptiesTheClipboard) {
    Clipboard &engine = startEngine(desktop);
    ASSERT_TRUE(desktop.open(engine.get_hwnd()));
    desktop.empty();
    desktop.setData(platform::kCfUnicodeText, std::nullopt);
    desktop.setData(platform::kCfText, std::string("held\0", 5));
    desktop.close();
    const uint32_t offered = desktop.sequenceNumber();

    std::promise<void> release;
    std::atomic<bool> holding{false};
    engine.post_stream_command(Clipboard::CLIP_GET_FILE_STREAM,
                               std::make_unique<HoldingCommand>(holding, release.get_future().share()));
    ASSERT_TRUE(waitFor([&] { return holding.load(); }));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        engine.stop();
        stopped = true;
    });
    // The stopping thread is through with the window (and, if it forgets the
    // handle, has forgotten it) before the engine thread goes on.
    EXPECT_TRUE(waitFor([&] { return log.count("destroy_window") >= 1; }));
    waitFor([&] { return engine.get_hwnd() == 0; }, 500);
    release.set_value();
    EXPECT_TRUE(waitFor([&] { return stopped.load(); }));
    stopper.join();

    EXPECT_EQ(0, log.count("OpenClipboard failed"));
    EXPECT_TRUE(desktop.enumFormats().empty());
    EXPECT_NE(offered, desktop.sequenceNumber()) << "the clipboard was not emptied";
    EXPECT_EQ(0u, desktop.getOwner());
    EXPECT_EQ(0u, engine.get_hwnd());
}

// Stream commands run on the engine thread; while the window is unusable they
// are refused (the peer gets its answer), and an unknown code does nothing.
TEST_F(WindowTest, PrivateMessageRunsOrRefusesItsRecords) {
    Clipboard &engine = startEngine(desktop);
    std::atomic<int> ran{0};
    std::atomic<int> refused{0};
    deliver(engine, Clipboard::WM_CLIP_COMMAND, 999, 0);
    engine.post_stream_command(Clipboard::CLIP_GET_FILE_STREAM_DATA, std::make_unique<CountingCommand>(ran, refused));
    ASSERT_TRUE(waitFor([&] { return ran.load() == 1; }));

    engine.set_window_suspended(true);
    engine.post_stream_command(Clipboard::CLIP_GET_FILE_STREAM, std::make_unique<CountingCommand>(ran, refused));
    ASSERT_TRUE(waitFor([&] { return refused.load() == 1; }));
    engine.set_window_suspended(false);

    engine.stop();
    engine.post_stream_command(Clipboard::CLIP_GET_FILE_STREAM, std::make_unique<CountingCommand>(ran, refused));
    EXPECT_EQ(2, refused.load());
    EXPECT_EQ(1, ran.load());
}
