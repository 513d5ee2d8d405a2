// The clipboard manager between a real stand-in service process and its
// engine: commands 11, 18, 19 and 20 in, commands 16 and 17 out, with the
// application's real task threads.
#include <future>

#include "platform/clipboard/emulated_clipboard.h"
#include "service_link_fixture.h"
#include "support/local_app_driver.h"

using namespace service_link;

namespace {

QJsonObject autoSaveRequest(int64_t id) {
    zq_pb::ClipboardRequest clip;
    clip.mutable_auto_save_complete()->set_total_count(1);
    return command19(clip, id);
}

QJsonObject openClipboard(bool open) {
    return {{"cmd", 18}, {"is_open", open}};
}

class ClipboardManagerTest : public ServiceLinkTest {
protected:
    // The peer offers its files, and this desktop shows their descriptor format.
    void offerPeerFiles() {
        connect({{"24", QJsonArray{command19(fileOffer(), 32), marker("offered")}}});
        proxy->sendReqAppList();
        waitMarker("offered");
        platform::EmulatedClipboard &desktop = platform::EmulatedClipboard::processClipboard();
        const uint32_t group = desktop.registerFormat("FileGroupDescriptorW");
        ASSERT_TRUE(waitFor([&] { return desktop.isFormatAvailable(group); }));
    }
};

} // namespace

// The engine's text goes out as command 16 with its bytes as they are; an
// empty text is logged and sends nothing.
TEST_F(ClipboardManagerTest, TextEventsBecomeCommand16) {
    connect({{"24", QJsonArray{marker("done")}}});
    std::string empty;
    std::string text = "h\xC3\xA9llo \"world\"";
    engine().text_event_.notify(nullptr, empty);
    engine().text_event_.notify(nullptr, text);
    proxy->sendReqAppList();
    waitMarker("done");
    ASSERT_TRUE(waitFor([&] { return sentWith(16).size() == 1; }));
    EXPECT_EQ(QString::fromStdString(text), sentWith(16)[0].value("data").toString());
    EXPECT_TRUE(log.has("info", "Clipboard text changed, size: 0"));
    EXPECT_EQ(1, log.count("Clipboard text changed, size: 14"));
}

TEST_F(ClipboardManagerTest, Command11PutsTheDecodedTextOnTheClipboard) {
    connect({{"24", QJsonArray{QJsonObject{{"cmd", 11}, {"data", base64("abcde")}}, marker("valid")}},
             {"26", QJsonArray{QJsonObject{{"cmd", 11}, {"data", "not*base64"}}, marker("invalid")}}});
    quillon::test::LocalAppDriver localApp;
    proxy->sendReqAppList();
    waitMarker("valid");
    const auto pasted = localApp.paste(platform::kCfText);
    ASSERT_TRUE(pasted);
    EXPECT_EQ(std::string("abcde\0", 6), *pasted);

    proxy->sendCheckNetworkCard();
    waitMarker("invalid");
    EXPECT_TRUE(log.has("error", "Base64 decoding failed: "));
    EXPECT_EQ("abcde", localApp.pasteText().value_or("<none>"));
}

// Started at construction; command 18 stops and starts; a disconnect stops
// until the next command 18 true, whatever the reconnection.
TEST_F(ClipboardManagerTest, EngineLifeCycleFollowsCommand18AndThePipe) {
    connect({{"24", QJsonArray{openClipboard(false), marker("closed")}},
             {"26", QJsonArray{openClipboard(true), marker("opened")}},
             {"25", QJsonArray{openClipboard(true), openClipboard(true), marker("opened twice")}}});
    EXPECT_TRUE(engine().is_started());

    proxy->sendReqAppList();
    waitMarker("closed");
    EXPECT_FALSE(engine().is_started());
    proxy->sendCheckNetworkCard();
    waitMarker("opened");
    EXPECT_TRUE(engine().is_started());
    proxy->sendReqQueryControlledState();
    waitMarker("opened twice");
    EXPECT_TRUE(engine().is_started());
    EXPECT_TRUE(log.has("info", "Clipboard is already started"));

    standIn.kill();
    ASSERT_TRUE(waitFor([&] { return !engine().is_started(); }));
    ASSERT_TRUE(standIn.start());
    ASSERT_TRUE(waitFor([&] { return connected == 2; }));
    EXPECT_FALSE(engine().is_started());
    proxy->sendCheckNetworkCard();
    ASSERT_TRUE(waitFor([&] { return engine().is_started(); }));
}

// A request while stopped gets no command 17; a started engine answers with
// the request id cut to 32 bits, in the Base64 line form of the message.
TEST_F(ClipboardManagerTest, RequestsAreAnsweredAsCommand17OnlyWhileStarted) {
    connect({{"24", QJsonArray{openClipboard(false), autoSaveRequest(11), marker("stopped")}},
             {"26", QJsonArray{openClipboard(true), autoSaveRequest(4294967301LL), autoSaveRequest(0xFFFFFFFFLL),
                               marker("started")}}});
    proxy->sendReqAppList();
    waitMarker("stopped");
    proxy->sendCheckNetworkCard();
    waitMarker("started");
    ASSERT_TRUE(waitFor([&] { return sentWith(17).size() >= 2; }));
    const auto answers = sentWith(17);
    ASSERT_EQ(2u, answers.size());
    const int64_t expected[] = {5, -1};
    for (size_t i = 0; i < answers.size(); ++i) {
        const std::string text = answers[i].value("data").toString().toStdString();
        zq_pb::Message message;
        ASSERT_TRUE(message.ParseFromString(decodeBase64ToBinary(text)));
        std::string bytes;
        message.SerializeToString(&bytes);
        EXPECT_EQ(encodeBinaryToBase64(bytes, false), text);
        EXPECT_EQ(expected[i], message.rpc_response().response_header().request_id());
        EXPECT_EQ(zq_pb::CB_SUCCEEDED, message.rpc_response().clip_response().auto_save_complete_response().err());
    }
}

// The manager's engine registers the peer's named formats on this desktop: the
// offer shows them under their local ids (never 0), and a paste of the peer's
// HTML asks for it under the peer's id and gets its bytes.
TEST_F(ClipboardManagerTest, PeerNamedFormatsAreOfferedUnderRegisteredIdsAndHtmlPastes) {
    connect({{"24", QJsonArray{command19(offerOf({{13, ""}, {0xC0A0, "HTML Format"}}), 31), marker("offered")}}});
    proxy->sendReqAppList();
    waitMarker("offered");
    platform::EmulatedClipboard &desktop = platform::EmulatedClipboard::processClipboard();
    const uint32_t html = desktop.registerFormat("HTML Format");
    quillon::test::LocalAppDriver localApp;
    ASSERT_TRUE(waitFor([&] { return desktop.isFormatAvailable(html); }));
    const std::vector<uint32_t> offered = localApp.formats();
    EXPECT_EQ(std::count(offered.begin(), offered.end(), html), 1);
    EXPECT_EQ(std::count(offered.begin(), offered.end(), 0u), 0);
    EXPECT_TRUE(log.has("info", "name: HTML Format, local: " + std::to_string(html)));

    auto pasted = localApp.pasteAsync(html);
    ASSERT_TRUE(waitFor([&] { return !requestsToPeer(zq_pb::ClipboardRequest::kFormatDataAsk).empty(); }));
    const auto ask = requestsToPeer(zq_pb::ClipboardRequest::kFormatDataAsk).back().format_data_ask();
    EXPECT_EQ(0xC0A0u, ask.format_id());
    EXPECT_EQ("HTML Format", ask.format_name());
    const std::string cfHtml = "Version:0.9\r\nStartHTML:0000000105\r\n<b>peer</b>";
    zq_pb::ClipboardResponse confirm;
    confirm.mutable_format_data_confirm()->set_err(zq_pb::CB_SUCCEEDED);
    confirm.mutable_format_data_confirm()->set_block_key(ask.block_key());
    confirm.mutable_format_data_confirm()->set_block_count(1);
    fromPeer(confirm);
    zq_pb::ClipboardRequest block;
    block.mutable_data_block()->set_block_key(ask.block_key());
    block.mutable_data_block()->set_block_id(1);
    block.mutable_data_block()->set_data(cfHtml);
    fromPeer(block);
    ASSERT_TRUE(waitFor([&] { return pasted.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(cfHtml, pasted.get().value_or("<none>"));
}

// The peer's files are offered on this desktop and read through it: the list
// and the contents come from the peer.
TEST_F(ClipboardManagerTest, PeerFilesAreOfferedAndPasted) {
    ASSERT_NO_FATAL_FAILURE(offerPeerFiles());

    quillon::test::LocalAppDriver localApp;
    auto pasted = localApp.pasteFilesAsync();
    const std::vector<std::pair<std::string, std::string>> files{{"notes.txt", "from the peer"}};
    ASSERT_TRUE(
        serveFiles(files, [&] { return pasted.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    const auto result = pasted.get();
    ASSERT_EQ(platform::S_OK, result.groupResult);
    ASSERT_EQ(1u, result.items.size());
    EXPECT_EQ(u"notes.txt", result.items[0].name);
    EXPECT_EQ("from the peer", result.items[0].bytes);
}

// The manager goes while a program pastes the peer's file and the peer has
// not answered its contents; a reader still holds the engine. The paste ends
// with the manager, not at the peer's time-out: the engine's run ended with it.
TEST_F(ClipboardManagerTest, APasteWaitingOnThePeerEndsWithTheManager) {
    ASSERT_NO_FATAL_FAILURE(offerPeerFiles());
    engine().set_peer_timeout_ms(120000);

    quillon::test::LocalAppDriver localApp;
    auto pasted = localApp.pasteFilesAsync();
    const std::vector<std::pair<std::string, std::string>> files{{"notes.txt", "from the peer"}};
    bool contentsAsked = false;
    ASSERT_TRUE(serveFiles(
        files, [&] { return contentsAsked; }, [&] { return contentsAsked = true; }));
    std::shared_ptr<Clipboard> held = manager->getClipboard();
    manager.reset();
    EXPECT_FALSE(held->is_started());
    ASSERT_EQ(std::future_status::ready, pasted.wait_for(std::chrono::seconds(20)));
    const auto result = pasted.get();
    ASSERT_EQ(1u, result.items.size());
    EXPECT_NE(platform::S_OK, result.items[0].readResult);
    EXPECT_NE("from the peer", result.items[0].bytes);
}

// A local text copy reaches the service as command 16 with the block's
// terminating zero. A text whose command would exceed one frame (a 1 MiB copy,
// or one whose escapes grow past the frame) is refused with a logged reason
// instead of vanishing; its offer still goes out, and the peer pastes all of it
// in blocks.
TEST_F(ClipboardManagerTest, LocalTextGoesOutWithItsZeroOrIsRefusedWhenTooLargeForAFrame) {
    connect({});
    quillon::test::LocalAppDriver localApp;
    struct Case {
        const char *name;
        std::string text;
        bool sent;
    };
    const Case cases[] = {
        {"small", "copied text", true},
        {"near the frame", std::string(500000, 'a'), true},
        {"1 MiB", std::string(1 << 20, 'b'), false},
        {"escapes past the frame", std::string(200000, '\x01'), false},
    };
    size_t offers = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t sent16 = sentWith(16).size();
        const int refusals = log.count("Clipboard text too large for one message to the service");
        ASSERT_TRUE(localApp.copyText(c.text));
        ++offers;
        ASSERT_TRUE(waitFor([&] { return requestsToPeer(zq_pb::ClipboardRequest::kFormatList).size() == offers; }));
        if (c.sent) {
            ASSERT_TRUE(waitFor([&] { return sentWith(16).size() == sent16 + 1; }));
            const std::string data = sentWith(16).back().value("data").toString().toStdString();
            EXPECT_TRUE(data == c.text + std::string(1, '\0')) << data.size();
        } else {
            ASSERT_TRUE(waitFor(
                [&] { return log.count("Clipboard text too large for one message to the service") == refusals + 1; }));
            EXPECT_TRUE(log.has("warning", "not sent, size: " + std::to_string(c.text.size() + 1)));
            EXPECT_EQ(sentWith(16).size(), sent16);
        }
    }

    // The peer pastes the 1 MiB text through the offer: every block fits a frame.
    engine().set_block_interval_ms(0);
    ASSERT_TRUE(localApp.copyText(cases[2].text));
    ASSERT_TRUE(waitFor([&] { return requestsToPeer(zq_pb::ClipboardRequest::kFormatList).size() == offers + 1; }));
    zq_pb::ClipboardRequest ask;
    ask.mutable_format_data_ask()->set_format_id(platform::kCfText);
    ask.mutable_format_data_ask()->set_block_key("peer-key");
    fromPeer(ask);
    const size_t blocks = (cases[2].text.size() + 1 + Clipboard::kBlockSize - 1) / Clipboard::kBlockSize;
    ASSERT_TRUE(waitFor([&] { return requestsToPeer(zq_pb::ClipboardRequest::kDataBlock).size() == blocks; }, 30000));
    std::string received;
    for (const auto &block : requestsToPeer(zq_pb::ClipboardRequest::kDataBlock)) {
        EXPECT_EQ("peer-key", block.data_block().block_key());
        received += block.data_block().data();
    }
    EXPECT_TRUE(received == cases[2].text + std::string(1, '\0'));
}

// Files copied here are served to the peer; an index beyond the list is no
// file: its size and its ranges are refused, never answered as empty data.
TEST_F(ClipboardManagerTest, AnIndexBeyondTheCopiedFilesIsRefused) {
    connect({});
    namespace fs = std::filesystem;
    const fs::path file = fs::path(platform::sysrootPath()) / "served.txt";
    std::ofstream(file) << "served bytes";
    quillon::test::LocalAppDriver localApp;
    ASSERT_TRUE(localApp.copyFiles({file.u16string()}));
    ASSERT_TRUE(waitFor([&] { return requestsToPeer(zq_pb::ClipboardRequest::kFormatList).size() == 1; }));
    zq_pb::ClipboardRequest list;
    list.mutable_file_desc_list_request()->set_task_id(9);
    fromPeer(list);
    ASSERT_TRUE(waitFor([&] { return requestsToPeer(zq_pb::ClipboardRequest::kDescSegment).size() == 1; }));
    struct Case {
        uint32_t index;
        uint32_t flags;
        zq_pb::ClipboardError err;
        std::string data;
    };
    const Case cases[] = {
        {0, 2, zq_pb::CB_SUCCEEDED, "served bytes"},
        {1, 1, zq_pb::CB_FAILED, ""},
        {1, 2, zq_pb::CB_FAILED, ""},
        {4000000000u, 2, zq_pb::CB_FAILED, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.index);
        const size_t before = sentToPeer().size();
        zq_pb::ClipboardRequest ask;
        auto *contents = ask.mutable_file_contents_request();
        contents->set_task_id(9);
        contents->set_list_index(c.index);
        contents->set_flags(c.flags);
        contents->set_requested_len(c.flags == 1 ? 8 : 100);
        fromPeer(ask, 800 + c.index % 100);
        zq_pb::ClipboardFileContentsResponse answer;
        ASSERT_TRUE(waitFor([&] {
            const auto messages = sentToPeer();
            for (size_t i = before; i < messages.size(); ++i) {
                if (messages[i].rpc_response().clip_response().has_file_contents_response()) {
                    answer = messages[i].rpc_response().clip_response().file_contents_response();
                    return true;
                }
            }
            return false;
        }));
        EXPECT_EQ(c.err, answer.err());
        EXPECT_EQ(c.data, answer.data());
    }
    EXPECT_EQ(log.count("Failed to get file descriptor for task_id:9"), 3);
}
