// Format offers and format data between two engines on their own desktops,
// joined by the link relay; local applications copy on one side and paste on
// the other.
#include <algorithm>
#include <atomic>
#include <future>
#include <random>
#include <thread>

#include <Poco/Delegate.h>

#include "clipboard_fixture.h"
#include "input_transform/input_transform.h"

using namespace clipboard_test;

namespace {

std::string randomBytes(size_t size, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (char &c : bytes) {
        c = static_cast<char>(gen());
    }
    return bytes;
}

class FormatTransferTest : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        for (auto &side : sides) {
            side->engine().set_block_interval_ms(0);
        }
    }

    // The requests of one kind a side has sent so far.
    std::vector<zq_pb::ClipboardRequest> requestsFrom(int side, zq_pb::ClipboardRequest::WhichCase which) {
        std::vector<zq_pb::ClipboardRequest> found;
        for (const auto &message : relay->sentBy(side)) {
            if (message.has_rpc_request() && message.rpc_request().clip_request().which_case() == which) {
                found.push_back(message.rpc_request().clip_request());
            }
        }
        return found;
    }
    std::vector<zq_pb::ClipboardResponse> responsesFrom(int side, zq_pb::ClipboardResponse::WhichCase which) {
        std::vector<zq_pb::ClipboardResponse> found;
        for (const auto &message : relay->sentBy(side)) {
            if (message.has_rpc_response() && message.rpc_response().clip_response().which_case() == which) {
                found.push_back(message.rpc_response().clip_response());
            }
        }
        return found;
    }
    size_t offersFrom(int side) { return requestsFrom(side, zq_pb::ClipboardRequest::kFormatList).size(); }
    // Whether a side answered the offer sent to it under `id`. An engine answers
    // an offer after applying it, so the answer, not the desktop, says that
    // the offer is done with.
    bool answeredOffer(int side, int64_t id) {
        for (const auto &message : relay->sentBy(side)) {
            if (message.has_rpc_response() && message.rpc_response().response_header().request_id() == id &&
                message.rpc_response().clip_response().has_format_list_response()) {
                return true;
            }
        }
        return false;
    }

    // Copies on A and waits until B offers the format.
    uint32_t copyOnA(const std::string &name, const std::string &bytes) {
        const size_t before = offersFrom(0);
        EXPECT_TRUE(a().app->copy({{a().desktop.registerFormat(name), bytes}}));
        const uint32_t onB = b().desktop.registerFormat(name);
        EXPECT_TRUE(waitFor([&] { return offersFrom(0) > before && b().desktop.isFormatAvailable(onB); }));
        return onB;
    }
    std::optional<std::string> pasteOnB(uint32_t format) {
        auto future = b().app->pasteAsync(format);
        EXPECT_TRUE(
            waitFor([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000));
        return future.get();
    }
};

} // namespace

TEST_F(FormatTransferTest, PastedFormatArrivesWithExactBytesInBlocks) {
    struct Case {
        size_t size;
        size_t blocks;
        size_t lastBlock;
    };
    for (const Case &c : {Case{131072, 1, 131072}, Case{131073, 2, 1}, Case{1u << 20, 8, 131072}}) {
        SCOPED_TRACE(c.size);
        const std::string payload = randomBytes(c.size, static_cast<uint32_t>(c.size));
        const size_t blocksBefore = requestsFrom(0, zq_pb::ClipboardRequest::kDataBlock).size();
        // A name of its own per case: B still offers the previous case's
        // format, so only a new name shows that B has taken this offer.
        const uint32_t format = copyOnA("Custom Bytes " + std::to_string(c.size), payload);
        const auto pasted = pasteOnB(format);
        ASSERT_TRUE(pasted);
        EXPECT_TRUE(*pasted == payload);

        const auto confirms = responsesFrom(0, zq_pb::ClipboardResponse::kFormatDataConfirm);
        ASSERT_FALSE(confirms.empty());
        EXPECT_EQ(static_cast<int32_t>(c.blocks), confirms.back().format_data_confirm().block_count());
        const auto blocks = requestsFrom(0, zq_pb::ClipboardRequest::kDataBlock);
        ASSERT_EQ(blocksBefore + c.blocks, blocks.size());
        EXPECT_EQ(c.lastBlock, blocks.back().data_block().data().size());
        EXPECT_EQ(static_cast<int32_t>(c.blocks), blocks.back().data_block().block_id());
    }
}

// A format whose data is empty, or that left the clipboard after the offer, is
// answered CB_FAILED without a key or blocks, and the paste gets nothing.
TEST_F(FormatTransferTest, MissingDataFailsThePasteWithoutBlocks) {
    for (bool vanished : {false, true}) {
        SCOPED_TRACE(vanished ? "vanished" : "empty");
        const uint32_t format = copyOnA("Maybe Data", vanished ? std::string("data") : std::string());
        if (vanished) {
            // B keeps the old offer: the new one never reaches it.
            relay->setTap([](int from, const zq_pb::Message &m) {
                return !(from == 0 && m.rpc_request().clip_request().has_format_list());
            });
            ASSERT_TRUE(a().app->copyText("something else"));
            ASSERT_TRUE(waitFor([&] { return offersFrom(0) == 3; }));
        }
        EXPECT_FALSE(pasteOnB(format));
        const auto confirms = responsesFrom(0, zq_pb::ClipboardResponse::kFormatDataConfirm);
        ASSERT_FALSE(confirms.empty());
        const auto &confirm = confirms.back();
        EXPECT_EQ(zq_pb::CB_FAILED, confirm.format_data_confirm().err());
        EXPECT_EQ(0, confirm.format_data_confirm().block_count());
        EXPECT_TRUE(confirm.format_data_confirm().block_key().empty());
        EXPECT_TRUE(requestsFrom(0, zq_pb::ClipboardRequest::kDataBlock).empty());
    }
}

TEST_F(FormatTransferTest, AskWithoutKeyIsAnsweredWithAKeyOfTheOwner) {
    ASSERT_TRUE(a().app->copyText("keyed"));
    zq_pb::ClipboardRequest ask;
    ask.mutable_format_data_ask()->set_format_id(platform::kCfText);
    relay->sendTo(0, request(ask));
    ASSERT_TRUE(waitFor([&] { return requestsFrom(0, zq_pb::ClipboardRequest::kDataBlock).size() == 1; }));
    const auto confirms = responsesFrom(0, zq_pb::ClipboardResponse::kFormatDataConfirm);
    ASSERT_FALSE(confirms.empty());
    const auto confirm = confirms.back().format_data_confirm();
    EXPECT_EQ(zq_pb::CB_SUCCEEDED, confirm.err());
    EXPECT_FALSE(confirm.block_key().empty());
    const auto block = requestsFrom(0, zq_pb::ClipboardRequest::kDataBlock).back().data_block();
    EXPECT_EQ(confirm.block_key(), block.block_key());
    EXPECT_EQ(std::string("keyed\0", 6), block.data());
}

// A text copy gives one offer and one text event with the block exactly as
// read, its terminating zero (and what follows it) included.
TEST_F(FormatTransferTest, TextCopyGivesOneOfferAndOneTextEvent) {
    std::mutex mutex;
    std::vector<std::string> texts;
    struct Listener {
        std::mutex *mutex;
        std::vector<std::string> *texts;
        void on(const void *, std::string &text) {
            std::lock_guard<std::mutex> lock(*mutex);
            texts->push_back(text);
        }
    } listener{&mutex, &texts};
    a().engine().text_event_ += Poco::delegate(&listener, &Listener::on);
    ASSERT_TRUE(a().app->copy({{platform::kCfText, std::string("copied\0slack", 12)}}));
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return offersFrom(0) == 1 && texts.size() == 1;
    }));
    sink.runOnWorker([] {});
    a().engine().text_event_ -= Poco::delegate(&listener, &Listener::on);
    EXPECT_EQ(1u, offersFrom(0));
    EXPECT_EQ(std::string("copied\0slack", 12), texts.at(0));
}

TEST_F(FormatTransferTest, ChangesWhileAnOfferIsBuiltGiveOneFurtherOffer) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    postWorkTask([released] { released.wait(); }, 0, false);
    for (const char *text : {"one", "two", "three"}) {
        ASSERT_TRUE(a().app->copyText(text));
    }
    ASSERT_TRUE(waitFor([&] { return log.count("send_format_list skipped: pending") == 2; }));
    release.set_value();
    ASSERT_TRUE(waitFor([&] { return offersFrom(0) == 2; }));
    sink.runOnWorker([] {});
    sink.runOnWorker([] {});
    EXPECT_EQ(2u, offersFrom(0));
    EXPECT_EQ(1, log.count("send_format_list coalesced resend"));
}

// Another program's copy that ended before its offer went out (killed
// half-way through its text): the peer is not told of what cannot be pasted,
// and keeps what it had. The next copy goes out as ever.
TEST_F(FormatTransferTest, AnotherProgramsCopyThatEndedBeforeItsOfferWentOutIsNotOffered) {
    ASSERT_TRUE(a().app->copyText("one"));
    ASSERT_TRUE(waitFor([&] { return offersFrom(0) == 1; }));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    postWorkTask([released] { released.wait(); }, 0, false);
    const int updates = log.count("WM_CLIPBOARDUPDATE");
    ASSERT_TRUE(a().app->copyText("two"));
    ASSERT_TRUE(waitFor([&] { return log.count("WM_CLIPBOARDUPDATE") > updates; }));
    a().desktop.ended = true;
    release.set_value();
    ASSERT_TRUE(waitFor([&] { return log.count("ended before it was announced") == 1 || offersFrom(0) == 2; }));
    sink.runOnWorker([] {});
    EXPECT_EQ(1u, offersFrom(0));
    EXPECT_EQ(1, log.count("ended before it was announced"));
    a().desktop.ended = false;
    ASSERT_TRUE(a().app->copyText("three"));
    ASSERT_TRUE(waitFor([&] { return offersFrom(0) == 2; }));
}

TEST_F(FormatTransferTest, OffersLeaveOutBitmapsAndPrivateFormatsAndReduceFilesToTwo) {
    auto &desk = a().desktop;
    struct Case {
        const char *name;
        std::vector<std::pair<uint32_t, std::string>> copied;
        std::vector<std::string> offered; // names, or "#<id>" for predefined formats
    };
    const Case cases[] = {
        {"bitmaps and private formats",
         {{platform::kCfBitmap, platform::EmulatedClipboard::makeBitmap(1, 1, "abcd")},
          {platform::kCfDib, "dib"},
          {desk.registerFormat("DataObject"), "x"},
          {desk.registerFormat("OLE PRIVATE DATA"), "x"},
          {desk.registerFormat("HTML Format"), "<b>"}},
         {"#8", "HTML Format"}},
        {"files",
         {{platform::kCfHdrop, "any bytes"}, {platform::kCfUnicodeText, std::string("t\0\0\0", 4)}},
         {"FileGroupDescriptorW", "FileContents"}},
    };
    size_t offers = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(a().app->copy(c.copied));
        ++offers;
        ASSERT_TRUE(waitFor([&] { return offersFrom(0) == offers; }));
        const auto list = requestsFrom(0, zq_pb::ClipboardRequest::kFormatList).back().format_list();
        std::vector<std::string> names;
        for (const auto &format : list.formats()) {
            names.push_back(format.name().empty() ? "#" + std::to_string(format.id()) : format.name());
            if (!format.name().empty()) {
                EXPECT_EQ(desk.registerFormat(format.name()), format.id());
            }
        }
        EXPECT_EQ(c.offered, names);
    }
    EXPECT_TRUE(log.has("error", "CF_BITMAP is skipped"));
}

TEST_F(FormatTransferTest, IncomingOffersAreAppliedOrDropped) {
    // An empty offer empties the clipboard.
    ASSERT_TRUE(b().app->copyText("local"));
    relay->sendTo(1, request(zq_pb::ClipboardRequest()));
    zq_pb::ClipboardRequest empty;
    empty.mutable_format_list();
    relay->sendTo(1, request(empty, 901));
    ASSERT_TRUE(waitFor([&] { return answeredOffer(1, 901) && b().desktop.enumFormats().empty(); }));

    // An OLE drop without files is a plain offer by delayed rendering; the drop is ignored.
    zq_pb::ClipboardRequest drop;
    auto *list = drop.mutable_format_list();
    auto *format = list->add_formats();
    format->set_id(0xC0DE);
    format->set_name("Peer Thing");
    list->set_has_action(1);
    list->mutable_ole_drop()->set_screen_id(2);
    relay->sendTo(1, request(drop, 902));
    const uint32_t peerThing = b().desktop.registerFormat("Peer Thing");
    ASSERT_TRUE(waitFor([&] { return answeredOffer(1, 902) && b().desktop.isFormatAvailable(peerThing); }));
    EXPECT_EQ(b().engine().get_hwnd(), b().desktop.getOwner());
    EXPECT_EQ(0, log.count("ole_drop requested"));

    // A busy clipboard drops the offer, and the peer still gets its response.
    // (Each offer has an id of its own: the answer to the one before must not
    // count as this one's, or the clipboard would be released before this
    // offer found it busy.)
    ASSERT_TRUE(b().app->hold(true));
    format->set_name("Other Thing");
    list->set_has_action(0);
    relay->sendTo(1, request(drop, 903));
    ASSERT_TRUE(waitFor([&] { return answeredOffer(1, 903); }));
    ASSERT_TRUE(b().app->hold(false));
    EXPECT_TRUE(log.has("info", "OpenClipboard failed, err:"));
    EXPECT_TRUE(b().desktop.isFormatAvailable(peerThing));
}

// File offers go to the engine thread with their action; an automatic save
// without has_action is a plain file offer.
TEST_F(FormatTransferTest, FileOffersCarryTheirActionOnlyWhenEnabled) {
    struct FakeObject : ClipFileDataObject {
        uint32_t id() const override { return 42; }
        bool set_on_clipboard(platform::DesktopClipboard &) override { return false; }
        platform::IDataObject *ole_object() override { return nullptr; }
    };
    std::atomic<int> created{0};
    b().engine().set_data_object_factory([&created](Clipboard &) {
        ++created;
        return std::make_shared<FakeObject>();
    });
    struct Case {
        int hasAction;
        int autoSaveLines;
    };
    int offers = 0;
    for (const Case &c : {Case{0, 0}, Case{1, 1}}) {
        zq_pb::ClipboardRequest offer;
        auto *list = offer.mutable_format_list();
        auto *descriptor = list->add_formats();
        descriptor->set_id(0xC001);
        descriptor->set_name("FileGroupDescriptorW");
        list->set_has_action(c.hasAction);
        list->mutable_auto_save()->set_dest_path("C:\\Users\\me\\Downloads");
        relay->sendTo(1, request(offer));
        ++offers;
        ASSERT_TRUE(waitFor([&] { return created.load() == offers; }));
        ASSERT_TRUE(waitFor([&] { return log.count("OleSetClipboard failed") == offers; }));
        // The line comes after the failed set, on the window's thread.
        EXPECT_TRUE(
            waitFor([&] { return log.count("auto-save requested, posting CLIP_AUTO_SAVE_FILES") == c.autoSaveLines; }));
    }
    // Offers are handled one after another on one thread: once the second's
    // line is there, the first's handling ended long before, without one.
    EXPECT_EQ(1, log.count("auto-save requested, posting CLIP_AUTO_SAVE_FILES"));
    // The object that could not be set is not live.
    EXPECT_FALSE(b().engine().is_data_obj_active(42));
}

// A block under another key ends the paste in progress without data, and the
// next paste starts clean.
TEST_F(FormatTransferTest, BlockOfAnotherKeyEndsThePaste) {
    const std::string payload = randomBytes(3 * Clipboard::kBlockSize, 7);
    const uint32_t format = copyOnA("Slow Bytes", payload);
    zq_pb::ClipboardRequest stale;
    stale.mutable_data_block()->set_block_key("an older transfer");
    stale.mutable_data_block()->set_block_id(2);
    stale.mutable_data_block()->set_data("zzz");
    std::string staleBytes;
    request(stale).SerializeToString(&staleBytes);
    const std::string staleText = encodeBinaryToBase64(staleBytes, false);
    // The stale block reaches B between A's first and second block, whatever
    // the pace of either side: it is queued on B's delivery thread just
    // before A's second block is.
    std::atomic<bool> inserted{false};
    std::weak_ptr<ServerClipboard> bridgeOfB = b().bridge;
    relay->setTap([&, bridgeOfB](int from, const zq_pb::Message &m) {
        const auto &clip = m.rpc_request().clip_request();
        if (from == 0 && clip.has_data_block() && clip.data_block().block_id() == 2 && !inserted.exchange(true)) {
            relay->runOn(1, [bridgeOfB, staleText] {
                if (auto bridge = bridgeOfB.lock()) {
                    bridge->onClipboardRequest(staleText);
                }
            });
        }
        return true;
    });
    auto future = b().app->pasteAsync(format);
    ASSERT_TRUE(waitFor([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_TRUE(inserted);
    EXPECT_FALSE(future.get());
    EXPECT_TRUE(log.has("error", "Invalid block data"));
    // Once the ended transfer's chain is through, the next paste gets its data.
    ASSERT_TRUE(waitFor([&] { return requestsFrom(0, zq_pb::ClipboardRequest::kDataBlock).size() == 3; }));
    std::promise<void> drained;
    relay->runOn(1, [&drained] { drained.set_value(); });
    drained.get_future().wait();
    const auto again = pasteOnB(format);
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again == payload);
}

// Block ids must follow 1, 2, 3 and the announced size must be acceptable:
// otherwise the paste fails instead of keeping corrupted data.
TEST_F(FormatTransferTest, ScriptedPeerWithBadBlocksFailsThePaste) {
    struct Case {
        const char *name;
        int32_t count;
        std::vector<int32_t> ids;
    };
    const Case cases[] = {
        {"gap", 2, {1, 3}},
        {"repeat", 2, {1, 1}},
        {"count over the cap", Clipboard::kMaxBlockCount + 1, {}},
    };
    // Side B talks to a scripted peer: what it sends to A is dropped.
    relay->setTap([](int from, const zq_pb::Message &) { return from != 1; });
    zq_pb::ClipboardRequest offer;
    auto *format = offer.mutable_format_list()->add_formats();
    format->set_id(0xC0FF);
    format->set_name("Scripted");
    relay->sendTo(1, request(offer));
    const uint32_t local = b().desktop.registerFormat("Scripted");
    ASSERT_TRUE(waitFor([&] { return b().desktop.isFormatAvailable(local); }));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t asks = requestsFrom(1, zq_pb::ClipboardRequest::kFormatDataAsk).size();
        auto future = b().app->pasteAsync(local);
        ASSERT_TRUE(waitFor([&] { return requestsFrom(1, zq_pb::ClipboardRequest::kFormatDataAsk).size() > asks; }));
        const auto ask = requestsFrom(1, zq_pb::ClipboardRequest::kFormatDataAsk).back().format_data_ask();
        EXPECT_EQ(0xC0FFu, ask.format_id());
        zq_pb::ClipboardResponse confirm;
        confirm.mutable_format_data_confirm()->set_err(zq_pb::CB_SUCCEEDED);
        confirm.mutable_format_data_confirm()->set_block_key(ask.block_key());
        confirm.mutable_format_data_confirm()->set_block_count(c.count);
        relay->sendTo(1, response(confirm));
        for (int32_t id : c.ids) {
            zq_pb::ClipboardRequest block;
            block.mutable_data_block()->set_block_key(ask.block_key());
            block.mutable_data_block()->set_block_id(id);
            block.mutable_data_block()->set_data("part");
            relay->sendTo(1, request(block));
        }
        ASSERT_TRUE(waitFor([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        EXPECT_FALSE(future.get());
    }
}

TEST_F(FormatTransferTest, SilentPeerFailsThePasteAfterTheTimeOut) {
    b().engine().set_peer_timeout_ms(300);
    const uint32_t format = copyOnA("Unanswered", "data");
    relay->setTap([](int from, const zq_pb::Message &) { return from != 0; });
    EXPECT_FALSE(pasteOnB(format));
    EXPECT_TRUE(log.has("error", "send_data_request failed."));
}

// Several programs paste different formats of one peer offer at once (one
// holding the clipboard open, the others served without opening it): each
// gets its own format's bytes, and none waits for the peer time-out, since
// the desktop hands the engine one render at a time.
TEST_F(FormatTransferTest, ConcurrentPastesOfOneOfferEachGetTheirOwnBytes) {
    constexpr auto kPeerTimeout = std::chrono::seconds(20);
    b().engine().set_peer_timeout_ms(static_cast<uint32_t>(std::chrono::milliseconds(kPeerTimeout).count()));
    int offer = 0;
    for (int readers : {2, 3, 4}) {
        for (int round = 0; round < 20; ++round, ++offer) {
            SCOPED_TRACE(std::to_string(readers) + " pastes, round " + std::to_string(round));
            std::vector<std::pair<uint32_t, std::string>> onA;
            std::vector<uint32_t> onB;
            std::vector<std::string> payloads;
            for (int i = 0; i < readers; ++i) {
                const std::string name = "Concurrent " + std::to_string(offer) + "." + std::to_string(i);
                payloads.push_back(randomBytes(1000 + Clipboard::kBlockSize * (i % 2), offer * 8 + i));
                onA.emplace_back(a().desktop.registerFormat(name), payloads.back());
                onB.push_back(b().desktop.registerFormat(name));
            }
            const uint32_t before = b().desktop.sequenceNumber();
            ASSERT_TRUE(a().app->copy(onA));
            // B's engine has closed the clipboard on the new offer once its
            // sequence number moved (the formats show up before that).
            ASSERT_TRUE(waitFor([&] {
                return b().desktop.sequenceNumber() != before && std::all_of(onB.begin(), onB.end(), [&](uint32_t f) {
                           return b().desktop.isFormatAvailable(f);
                       });
            }));
            const uint32_t sequence = b().desktop.sequenceNumber();

            std::atomic<int> ready{0};
            std::vector<std::optional<std::string>> got(onB.size());
            std::vector<std::chrono::steady_clock::duration> took(onB.size());
            std::atomic<int> done{0};
            auto paste = [&](size_t i) {
                ++ready;
                while (ready.load() < readers) {
                    std::this_thread::yield();
                }
                const auto start = std::chrono::steady_clock::now();
                if (i == 0) {
                    got[i] = b().app->paste(onB[i]);
                } else if (auto bytes = b().desktop.renderFormat(onB[i], sequence)) {
                    got[i] = *bytes;
                }
                took[i] = std::chrono::steady_clock::now() - start;
                ++done;
            };
            std::vector<std::thread> threads;
            for (size_t i = 0; i < onB.size(); ++i) {
                threads.emplace_back(paste, i);
            }
            // The engines' threads answer while this one keeps its events going.
            const bool finished = waitFor([&] { return done.load() == readers; }, 60000);
            for (auto &thread : threads) {
                thread.join();
            }
            ASSERT_TRUE(finished);
            for (size_t i = 0; i < onB.size(); ++i) {
                ASSERT_TRUE(got[i]) << "paste " << i;
                EXPECT_TRUE(*got[i] == payloads[i]) << "paste " << i << " got another format's bytes";
                EXPECT_LT(took[i], kPeerTimeout / 2) << "paste " << i << " waited for the time-out";
            }
            EXPECT_FALSE(log.has("error", "Unexpected confirmation"));
        }
    }
}

// A render request that reaches the engine's window while it waits for the
// peer's answer to another (posted past the desktop, which would have queued
// it) is refused: the ask in progress keeps its key, and its paste its bytes.
TEST_F(FormatTransferTest, ARenderInsideARenderIsRefusedAndTheFirstKeepsItsAnswer) {
    const uint32_t before = b().desktop.sequenceNumber();
    const uint32_t first = a().desktop.registerFormat("Asked First");
    const uint32_t second = a().desktop.registerFormat("Asked Inside");
    ASSERT_TRUE(a().app->copy({{first, "first bytes"}, {second, "second bytes"}}));
    const uint32_t firstOnB = b().desktop.registerFormat("Asked First");
    const uint32_t secondOnB = b().desktop.registerFormat("Asked Inside");
    ASSERT_TRUE(
        waitFor([&] { return b().desktop.isFormatAvailable(secondOnB) && b().desktop.sequenceNumber() != before; }));
    const size_t asksBefore = requestsFrom(1, zq_pb::ClipboardRequest::kFormatDataAsk).size();

    // The peer's answers wait on B's delivery thread until the second request is in.
    std::atomic<bool> release{false};
    relay->runOn(1, [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!release && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const uint32_t sequence = b().desktop.sequenceNumber();
    auto paste = std::async(std::launch::async, [&] { return b().desktop.renderFormat(firstOnB, sequence); });
    ASSERT_TRUE(
        waitFor([&] { return requestsFrom(1, zq_pb::ClipboardRequest::kFormatDataAsk).size() == asksBefore + 1; }));
    ASSERT_TRUE(platform::postMessage(b().engine().get_hwnd(), platform::kWmRenderFormat, secondOnB, 0));
    const bool refused = waitFor([&] { return log.has("error", "a render asked inside a render"); });
    release = true;
    ASSERT_TRUE(refused);
    ASSERT_TRUE(waitFor([&] { return paste.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    const auto bytes = paste.get();
    ASSERT_TRUE(bytes);
    EXPECT_EQ("first bytes", *bytes);
    EXPECT_EQ(asksBefore + 1, requestsFrom(1, zq_pb::ClipboardRequest::kFormatDataAsk).size());
    EXPECT_FALSE(log.has("error", "Unexpected confirmation"));
}

// The test thread may reach the stop after more than one interval under load:
// what counts is that no block follows the stop, not how many went before it.
TEST_F(FormatTransferTest, StoppingBetweenBlocksEndsTheChain) {
    constexpr size_t kBlocks = 10;
    a().engine().set_block_interval_ms(300);
    b().engine().set_peer_timeout_ms(2000);
    const uint32_t format = copyOnA("Chained", randomBytes(kBlocks * Clipboard::kBlockSize, 9));
    auto future = b().app->pasteAsync(format);
    ASSERT_TRUE(waitFor([&] { return requestsFrom(0, zq_pb::ClipboardRequest::kDataBlock).size() >= 1; }));
    a().engine().stop();
    // The stop waits for a send under way: from here the count is final.
    const size_t atStop = requestsFrom(0, zq_pb::ClipboardRequest::kDataBlock).size();
    ASSERT_LT(atStop, kBlocks);
    // The peer's wait for the next block (2 s) spans several intervals.
    ASSERT_TRUE(waitFor([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_FALSE(future.get());
    EXPECT_EQ(atStop, requestsFrom(0, zq_pb::ClipboardRequest::kDataBlock).size());
}

// Both engines told their peer is a macOS client: lists travel under type
// names and text is converted on the way out and back in.
TEST_F(FormatTransferTest, MacPeerConversionCarriesTextThroughTypeNames) {
    const int32_t windows = InputTransform::addDevice(true, 0);
    const int32_t mac = InputTransform::addDevice(false, 3);
    a().engine().set_platform_info(windows, mac, 4);
    b().engine().set_platform_info(windows, mac, 4);
    ASSERT_TRUE(a().app->copyUnicode(u"one\r\ntwo"));
    ASSERT_TRUE(waitFor([&] { return b().desktop.isFormatAvailable(platform::kCfUnicodeText); }));
    const auto list = requestsFrom(0, zq_pb::ClipboardRequest::kFormatList).back().format_list();
    ASSERT_GT(list.formats_size(), 0);
    EXPECT_EQ(1u, list.formats(0).id());
    EXPECT_EQ(0u, list.formats(0).name().rfind("public.", 0));

    const auto pasted = pasteOnB(platform::kCfUnicodeText);
    ASSERT_TRUE(pasted);
    const std::u16string expected = std::u16string(u"one\r\ntwo") + u'\0';
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(expected.data()), expected.size() * 2), *pasted);
    // On the wire the text had LF line ends and no terminator (the first type
    // name offered for Unicode text is the UTF-16 one).
    const auto blocks = requestsFrom(0, zq_pb::ClipboardRequest::kDataBlock);
    ASSERT_FALSE(blocks.empty());
    const std::u16string wire = u"one\ntwo";
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(wire.data()), wire.size() * 2),
              blocks.back().data_block().data());
}
