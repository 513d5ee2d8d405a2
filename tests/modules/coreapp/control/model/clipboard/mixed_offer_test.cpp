// A peer's offer of files together with its text and HTML: the desktop gets
// both, each fetched from the peer only when a local program pastes it. The
// peer is scripted (side A's engine is stopped): it answers B's asks itself.
#include <future>
#include <map>
#include <thread>

#include "clipboard_fixture.h"
#include "platform/ole.h"
#include "platform/text.h"

using namespace clipboard_test;

namespace {

using Paste = quillon::test::LocalAppDriver::PastedFiles;

constexpr uint32_t kPeerHtml = 0xC0AB;
constexpr uint32_t kPeerGroup = 0xC0A1;
constexpr uint32_t kPeerContents = 0xC0A2;

class MixedOfferTest : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        a().bridge->stop(); // the script speaks for A
        b().engine().set_block_interval_ms(0);
        b().engine().set_peer_timeout_ms(20000);
        html = b().desktop.registerFormat("HTML Format");
        group = b().desktop.registerFormat("FileGroupDescriptorW");
    }

    // The peer's offer (its files, when withFiles, after its text and HTML),
    // once B has put it on its clipboard.
    void offerToB(bool withText, bool withFiles) {
        const uint32_t before = b().desktop.sequenceNumber();
        zq_pb::ClipboardRequest offer;
        auto *list = offer.mutable_format_list();
        auto add = [list](uint32_t id, const char *name) {
            auto *format = list->add_formats();
            format->set_id(id);
            format->set_name(name);
        };
        if (withText) {
            add(platform::kCfUnicodeText, "");
            add(kPeerHtml, "HTML Format");
        }
        if (withFiles) {
            add(kPeerGroup, "FileGroupDescriptorW");
            add(kPeerContents, "FileContents");
        }
        const size_t answered = responsesOfB(zq_pb::ClipboardResponse::kFormatListResponse);
        relay->sendTo(1, request(offer, 700 + static_cast<int64_t>(answered)));
        ASSERT_TRUE(waitFor([&] { return responsesOfB(zq_pb::ClipboardResponse::kFormatListResponse) > answered; }));
        // Files take the clipboard on the engine thread, after the answer.
        ASSERT_TRUE(waitFor([&] { return b().desktop.sequenceNumber() != before; }));
    }

    std::vector<zq_pb::ClipboardRequest> requestsOfB(zq_pb::ClipboardRequest::WhichCase which) {
        std::vector<zq_pb::ClipboardRequest> found;
        for (const auto &message : relay->sentBy(1)) {
            if (message.has_rpc_request() && message.rpc_request().clip_request().which_case() == which) {
                found.push_back(message.rpc_request().clip_request());
            }
        }
        return found;
    }
    size_t responsesOfB(zq_pb::ClipboardResponse::WhichCase which) {
        size_t count = 0;
        for (const auto &message : relay->sentBy(1)) {
            count += message.has_rpc_response() && message.rpc_response().clip_response().which_case() == which;
        }
        return count;
    }

    // The peer's answer to one ask: the bytes of the format it names, in one block.
    void answerAsk(const zq_pb::ClipboardFormatDataAsk &ask) {
        const std::string &bytes = peerBytes.at(ask.format_id());
        zq_pb::ClipboardResponse confirm;
        confirm.mutable_format_data_confirm()->set_err(zq_pb::CB_SUCCEEDED);
        confirm.mutable_format_data_confirm()->set_block_key(ask.block_key());
        confirm.mutable_format_data_confirm()->set_block_count(1);
        relay->sendTo(1, response(confirm));
        zq_pb::ClipboardRequest block;
        block.mutable_data_block()->set_block_key(ask.block_key());
        block.mutable_data_block()->set_block_id(1);
        block.mutable_data_block()->set_data(bytes);
        relay->sendTo(1, request(block));
    }
    // Waits for the future while answering every new ask of B.
    template <class T> T answeringUntil(std::future<T> &future, size_t *answered) {
        EXPECT_TRUE(waitFor(
            [&] {
                const auto asks = requestsOfB(zq_pb::ClipboardRequest::kFormatDataAsk);
                for (; *answered < asks.size(); ++*answered) {
                    answerAsk(asks[*answered].format_data_ask());
                }
                return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            },
            30000));
        return future.get();
    }

    const std::string text = platform::utf16Bytes(u"peer text \u4F60\u597D", true);
    const std::string cfHtml = "Version:0.9\r\nStartHTML:0\r\n<b>peer</b>";
    std::map<uint32_t, std::string> peerBytes{{platform::kCfUnicodeText, text}, {kPeerHtml, cfHtml}};
    uint32_t html = 0;
    uint32_t group = 0;
};

bool has(const std::vector<uint32_t> &formats, uint32_t format) {
    return std::find(formats.begin(), formats.end(), format) != formats.end();
}

} // namespace

// The peer's files, text and HTML all reach the desktop; nothing moves before a
// paste, each paste asks for its own format, and the files still paste.
TEST_F(MixedOfferTest, FilesTextAndHtmlOfOneOfferArePastedEachOnDemand) {
    offerToB(true, true);
    const std::vector<uint32_t> formats = b().app->formats();
    EXPECT_TRUE(has(formats, group));
    EXPECT_TRUE(has(formats, platform::kCfUnicodeText));
    EXPECT_TRUE(has(formats, platform::kCfText));
    EXPECT_TRUE(has(formats, html));
    EXPECT_TRUE(requestsOfB(zq_pb::ClipboardRequest::kFormatDataAsk).empty()) << "nothing is fetched before a paste";
    // The offer is the peer's: B does not offer it back.
    EXPECT_TRUE(requestsOfB(zq_pb::ClipboardRequest::kFormatList).empty());

    size_t answered = 0;
    struct Case {
        uint32_t format;
        uint32_t asked;
        std::string expected;
    };
    const Case cases[] = {
        {platform::kCfUnicodeText, platform::kCfUnicodeText, text},
        {html, kPeerHtml, cfHtml},
        // Synthesised from the peer's Unicode text, ANSI being UTF-8 here.
        {platform::kCfText, platform::kCfUnicodeText, "peer text \xE4\xBD\xA0\xE5\xA5\xBD" + std::string(1, '\0')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        auto paste = b().app->pasteAsync(c.format);
        const std::optional<std::string> pasted = answeringUntil(paste, &answered);
        ASSERT_TRUE(pasted);
        EXPECT_EQ(c.expected, *pasted);
        EXPECT_EQ(c.asked, requestsOfB(zq_pb::ClipboardRequest::kFormatDataAsk).back().format_data_ask().format_id());
    }

    // The files: their list is asked of the peer on the paste, as without text.
    auto files = b().app->pasteFilesAsync();
    ASSERT_TRUE(waitFor([&] { return !requestsOfB(zq_pb::ClipboardRequest::kFileDescListRequest).empty(); }));
    const uint32_t task =
        requestsOfB(zq_pb::ClipboardRequest::kFileDescListRequest)[0].file_desc_list_request().task_id();
    zq_pb::ClipboardResponse list;
    list.mutable_file_desc_list_response()->set_task_id(task);
    list.mutable_file_desc_list_response()->set_segment_count(1);
    list.mutable_file_desc_list_response()->set_err(zq_pb::CB_SUCCEEDED);
    relay->sendTo(1, response(list));
    zq_pb::ClipboardRequest segment;
    segment.mutable_desc_segment()->set_task_id(task);
    segment.mutable_desc_segment()->set_segment_id(1);
    segment.mutable_desc_segment()->add_file_descs()->set_file_name("report.txt");
    relay->sendTo(1, request(segment));
    const Paste pasted = answeringUntil(files, &answered);
    ASSERT_EQ(platform::S_OK, pasted.groupResult);
    ASSERT_EQ(1u, pasted.items.size());
    EXPECT_EQ(u"report.txt", pasted.items[0].name);
}

// Which formats each kind of offer puts on the desktop.
TEST_F(MixedOfferTest, OnlyOffersWithFilesGoThroughTheDataObject) {
    struct Case {
        bool text;
        bool files;
    };
    for (const Case &c : {Case{false, true}, Case{true, true}, Case{true, false}}) {
        SCOPED_TRACE(std::to_string(c.text) + std::to_string(c.files));
        offerToB(c.text, c.files);
        EXPECT_EQ(c.files, b().desktop.isFormatAvailable(group));
        EXPECT_EQ(c.text, b().desktop.isFormatAvailable(platform::kCfUnicodeText));
        EXPECT_EQ(c.text, b().desktop.isFormatAvailable(html));
        auto object = platform::ComPtr<platform::IDataObject>::adopt(b().desktop.oleObject());
        EXPECT_EQ(c.files, object.get() != nullptr);
        if (object) {
            // The contents stay a stream for readers of files.
            platform::FORMATETC contents{b().desktop.registerFormat("FileContents"), std::nullopt,
                                         platform::DVASPECT_CONTENT, 0, platform::TYMED_ISTREAM};
            EXPECT_EQ(platform::S_OK, object->QueryGetData(&contents));
        }
        EXPECT_EQ(c.files ? platform::Hwnd{0} : b().engine().get_hwnd(), b().desktop.getOwner());
    }
}

// Readers that do not hold the clipboard open (another desktop's selection
// serving two programs at once) render the text and the HTML at the same
// time: the engine asks the peer one format after the other, and each reader
// gets its own format's bytes.
TEST_F(MixedOfferTest, ConcurrentRendersOfTwoFormatsEachGetTheirOwnBytes) {
    size_t answered = 0;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        offerToB(true, true);
        const uint32_t sequence = b().desktop.sequenceNumber();
        auto both = std::async(std::launch::async, [&] {
            auto second = std::async(std::launch::async, [&] { return b().desktop.renderFormat(html, sequence); });
            std::shared_ptr<const std::string> first = b().desktop.renderFormat(platform::kCfUnicodeText, sequence);
            return std::make_pair(first, second.get());
        });
        const auto rendered = answeringUntil(both, &answered);
        ASSERT_TRUE(rendered.first);
        ASSERT_TRUE(rendered.second);
        EXPECT_EQ(text, *rendered.first);
        EXPECT_EQ(cfHtml, *rendered.second);
    }
}
