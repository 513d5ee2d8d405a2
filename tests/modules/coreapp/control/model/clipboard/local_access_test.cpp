// Reading and writing the local clipboard through the engine window.
#include <cstring>

#include "clipboard_fixture.h"

using namespace clipboard_test;

namespace {

// Exercises the engine's direct clipboard calls, set_clipboard_text and get_clipboard_data,
// against an emulated desktop, with a second program (app) as the local user. Text written by the
// engine is pasted back through app, and content copied by app is read through the engine. Both
// sides share the one desktop object, which engine and app use by pointer or reference, so it has
// to outlive them. The engine works on the clipboard through its window, so tests call startEngine
// first unless they want the stopped state.
class LocalAccessTest : public ClipboardTest {
protected:
    void SetUp() override {
        ClipboardTest::SetUp();
        engine = std::make_shared<Clipboard>();
        engine->set_desktop(&desktop);
        app = std::make_unique<quillon::test::LocalAppDriver>(desktop);
    }
    void TearDown() override {
        // Stopped before the desktop it reads goes away: a task still on its
        // way out may hold the last reference and end the engine later.
        engine->stop();
        engine.reset();
        app.reset();
        ClipboardTest::TearDown();
    }
    // A true result from start does not yet mean there is a window, so the handle is polled until
    // it is non-zero.
    void startEngine() {
        ASSERT_TRUE(engine->start("controlled"));
        ASSERT_TRUE(waitFor([&] { return engine->get_hwnd() != 0; }));
    }

    platform::EmulatedClipboard desktop;
    std::shared_ptr<Clipboard> engine;
    std::unique_ptr<quillon::test::LocalAppDriver> app;
};

} // namespace

TEST_F(LocalAccessTest, PeerTextIsWrittenUpToItsFirstZeroAndNotLogged) {
    startEngine();
    // The explicit length 11 (6 + 1 + 4) keeps the zero and the tail in the string; without it the
    // constructor would stop at "secret".
    engine->set_clipboard_text(std::string("secret\0tail", 11));
    EXPECT_EQ("secret", app->pasteText().value_or("<none>"));
    EXPECT_EQ(desktop.getOwner(), engine->get_hwnd());
    EXPECT_EQ(0, log.count("secret"));
    // The log gives the size received, 11 bytes, although just 6 characters reach the clipboard.
    EXPECT_TRUE(log.has("debug", "text: 11"));

    // UTF-8 in, UTF-16 on the clipboard.
    engine->set_clipboard_text("h\xC3\xA9");
    const auto wide = app->paste(platform::kCfUnicodeText);
    ASSERT_TRUE(wide);
    // Little-endian UTF-16: 68 00, E9 00, then the two-byte terminator, 6 bytes in all.
    EXPECT_EQ(std::string("h\0\xE9\0\0\0", 6), *wide);
}

TEST_F(LocalAccessTest, WritingFailsQuietlyWhenEmptyOrStoppedOrHeld) {
    app->copyText("before");
    engine->set_clipboard_text("");
    engine->set_clipboard_text("while stopped");
    // Two writes but one failure: the empty text returned before trying to open the clipboard.
    EXPECT_EQ(1, log.count("OpenClipboard failed, err:"));

    startEngine();
    ASSERT_TRUE(app->hold(true));
    engine->set_clipboard_text("");
    EXPECT_EQ(1, log.count("OpenClipboard failed, err:")); // empty text takes no lock
    engine->set_clipboard_text("while held");
    EXPECT_EQ(2, log.count("OpenClipboard failed, err:"));
    ASSERT_TRUE(app->hold(false));
    // The refused writes left the earlier copy in place, so a failed open does not empty the
    // clipboard.
    EXPECT_EQ("before", app->pasteText().value_or("<none>"));
}

TEST_F(LocalAccessTest, ReadsBlocksWithTheirTerminatorAndBitmapsAsPackedDib) {
    startEngine();
    std::string out;
    ASSERT_TRUE(app->copyText("abc"));
    ASSERT_TRUE(engine->get_clipboard_data(engine->get_hwnd(), platform::kCfText, out));
    // Three letters and the terminator need 4 bytes; the block may be longer.
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ('\0', out[3]);

    const std::string pixels(2 * 3 * 4, '\x7F');
    ASSERT_TRUE(app->copy({{platform::kCfBitmap, platform::EmulatedClipboard::makeBitmap(2, 3, pixels)}}));
    ASSERT_TRUE(engine->get_clipboard_data(engine->get_hwnd(), platform::kCfBitmap, out));
    // A 40-byte BITMAPINFOHEADER followed by 2 * 3 pixels of 4 bytes: 40 + 24 = 64.
    ASSERT_EQ(64u, out.size());
    uint16_t bits = 0;
    uint32_t compression = 1;
    // In that header the bit count lies at offset 14 and the compression at 16.
    std::memcpy(&bits, out.data() + 14, 2);
    std::memcpy(&compression, out.data() + 16, 4);
    EXPECT_EQ(32, bits);
    EXPECT_EQ(0u, compression);

    // Absent and empty formats read as failure with nothing.
    ASSERT_TRUE(app->copy({{platform::kCfDib, std::string()}}));
    EXPECT_FALSE(engine->get_clipboard_data(engine->get_hwnd(), platform::kCfDib, out));
    EXPECT_FALSE(engine->get_clipboard_data(engine->get_hwnd(), platform::kCfHdrop, out));
    // out still held the 64-byte bitmap before these reads, so a failed read also clears it.
    EXPECT_TRUE(out.empty());
}
