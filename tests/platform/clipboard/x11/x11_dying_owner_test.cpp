// Another program that ends half-way through the INCR transfer of its text,
// after other programs' copies were read (a notice given up and let through,
// a paste whole): no read takes the cut text for the whole, and its offer,
// which can no longer be pasted, is said to have ended, so that whoever has
// not heard of it yet is not told of it.
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include <poll.h>
#include <xcb/xcb.h>

#include <QTest>
#include <gtest/gtest.h>

#include "platform/text.h"
#include "support/large_text.h"
#include "x11_clipboard_fixture.h"
#include "x11_test_program.h"

namespace {

using quillon::test::X11ClipboardTest;

// A CLIPBOARD owner on a connection and thread of its own that offers a text
// by INCR in pieces and ends its connection, as a killed program does, once
// it has sent dieAfter bytes.
class DyingOwner {
public:
    static constexpr size_t kPiece = 262144;
    DyingOwner(const std::string &display, std::string text, size_t dieAfter)
        : text_(std::move(text)), dieAfter_(dieAfter) {
        conn_ = xcb_connect(display.c_str(), nullptr);
        window_ = quillon::test::createTestWindow(conn_);
        clipboard_ = quillon::test::internTestAtom(conn_, "CLIPBOARD");
        targets_ = quillon::test::internTestAtom(conn_, "TARGETS");
        incr_ = quillon::test::internTestAtom(conn_, "INCR");
        utf8_ = quillon::test::internTestAtom(conn_, "UTF8_STRING");
        xcb_set_selection_owner(conn_, window_, clipboard_, XCB_CURRENT_TIME);
        xcb_flush(conn_);
        thread_ = std::thread([this] { run(); });
    }
    ~DyingOwner() {
        stop_ = true;
        thread_.join();
        if (conn_) {
            xcb_disconnect(conn_);
        }
    }
    bool dead() const { return dead_; }
    size_t sent() const { return sentTotal_; }

private:
    struct Transfer {
        size_t sent = 0;
    };
    void run() {
        pollfd fd{xcb_get_file_descriptor(conn_), POLLIN, 0};
        while (!stop_ && !dead_) {
            ::poll(&fd, 1, 20);
            while (xcb_generic_event_t *event = xcb_poll_for_event(conn_)) {
                handle(event);
                free(event);
                if (dead_) {
                    // As a kill: the connection ends with the transfer half-way.
                    xcb_disconnect(conn_);
                    conn_ = nullptr;
                    return;
                }
            }
            xcb_flush(conn_);
        }
    }
    void handle(xcb_generic_event_t *event) {
        switch (event->response_type & 0x7F) {
        case XCB_SELECTION_REQUEST: {
            const auto request = *reinterpret_cast<xcb_selection_request_event_t *>(event);
            if (request.target == targets_) {
                const xcb_atom_t list[] = {targets_, utf8_, XCB_ATOM_STRING};
                xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, request.requestor, request.property, XCB_ATOM_ATOM,
                                    32, 3, list);
                notify(request, request.property);
            } else if (request.target == utf8_ || request.target == XCB_ATOM_STRING) {
                const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
                xcb_change_window_attributes(conn_, request.requestor, XCB_CW_EVENT_MASK, &mask);
                const uint32_t size = static_cast<uint32_t>(text_.size());
                xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, request.requestor, request.property, incr_, 32, 1,
                                    &size);
                transfers_[{request.requestor, request.property}] = Transfer{};
                notify(request, request.property);
            } else {
                notify(request, XCB_NONE);
            }
            return;
        }
        case XCB_PROPERTY_NOTIFY: {
            const auto &n = *reinterpret_cast<xcb_property_notify_event_t *>(event);
            auto it = transfers_.find({n.window, n.atom});
            if (n.state != XCB_PROPERTY_DELETE || it == transfers_.end()) {
                return;
            }
            if (sentTotal_ >= dieAfter_) {
                dead_ = true;
                return;
            }
            const size_t size = std::min(kPiece, text_.size() - it->second.sent);
            xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, n.window, n.atom, utf8_, 8, static_cast<uint32_t>(size),
                                text_.data() + it->second.sent);
            it->second.sent += size;
            sentTotal_ += size;
            if (size == 0) {
                transfers_.erase(it);
            }
            return;
        }
        default:
            return;
        }
    }
    void notify(const xcb_selection_request_event_t &request, xcb_atom_t property) {
        quillon::test::notifyRequestor(conn_, request, property);
    }

    const std::string text_;
    const size_t dieAfter_;
    xcb_connection_t *conn_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_atom_t clipboard_ = 0, targets_ = 0, incr_ = 0, utf8_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> dead_{false};
    std::atomic<size_t> sentTotal_{0};
    std::map<std::pair<xcb_window_t, xcb_atom_t>, Transfer> transfers_;
};

TEST_F(X11ClipboardTest, AnOwnerEndingHalfWayThroughItsTextIsNeverReadWholeAndItsOfferEnds) {
    // Earlier copies in the same clipboard: a long one whose notice read is
    // given up (the rest let through), then pasted whole.
    const std::string large = quillon::test::largeLinedText(4u << 20);
    {
        QProcess copier;
        copier.setProcessEnvironment(displayEnvironment());
        const uint32_t before = clipboard_->sequenceNumber();
        copier.start("xclip", {"-selection", "clipboard", "-i", "-quiet"});
        copier.write(large.data(), qint64(large.size()));
        copier.closeWriteChannel();
        ASSERT_TRUE(waitForForeignOffer(before));
        EXPECT_FALSE(clipboard_->foreignOfferEnded());
        EXPECT_EQ("<none>", read(platform::kCfText));
        EXPECT_EQ(platform::utf8ToUtf16Bytes(large, true), read(platform::kCfUnicodeText));
        copier.kill();
        copier.waitForFinished();
    }
    const std::string text = quillon::test::largeLinedText(4u << 20);
    const uint32_t before = clipboard_->sequenceNumber();
    DyingOwner owner(server_.display(), text, 2 * DyingOwner::kPiece);
    ASSERT_TRUE(waitForForeignOffer(before));
    EXPECT_FALSE(clipboard_->foreignOfferEnded());
    const int updates = updates_.load();
    // The listeners' notice read, then a paste: neither gets a part for the whole.
    EXPECT_EQ("<none>", read(platform::kCfText));
    EXPECT_TRUE(owner.dead());
    EXPECT_EQ(2 * DyingOwner::kPiece, owner.sent());
    EXPECT_EQ("<none>", read(platform::kCfUnicodeText));
    EXPECT_EQ("<none>", read(platform::kCfText));
    EXPECT_TRUE(QTest::qWaitFor([&] { return clipboard_->foreignOfferEnded(); }, 10000));
    // Nothing new was put on the clipboard: its listeners are not told again.
    EXPECT_EQ(updates, updates_.load());
    // An offer of this process is no other program's.
    offer({{platform::kCfUnicodeText, platform::utf16Bytes(u"ours", true)}});
    EXPECT_FALSE(clipboard_->foreignOfferEnded());
    EXPECT_TRUE(QTest::qWaitFor([&] { return offerHeldBySelection(); }, 20000));
    EXPECT_EQ("ours", xclip({"-o", "-t", "UTF8_STRING"}).output);
}

} // namespace
