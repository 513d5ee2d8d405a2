// The bridge's wire form (Base64 lines of a zq_pb::Message) and two engines
// joined by the link relay.
#include "biz_common/utils/text_utils.h"
#include "clipboard_fixture.h"

using namespace clipboard_test;

namespace {

zq_pb::Message autoSaveRequest(int64_t id, bool withHeader = true) {
    zq_pb::Message message;
    auto *rpc = message.mutable_rpc_request();
    if (withHeader) {
        rpc->mutable_request_header()->set_request_id(id);
    }
    rpc->mutable_clip_request()->mutable_auto_save_complete()->set_total_count(1);
    return message;
}

std::string encode(const zq_pb::Message &message) {
    std::string bytes;
    message.SerializeToString(&bytes);
    return encodeBinaryToBase64(bytes, false);
}

} // namespace

// Request ids reach the engine as their low 32 bits, signed; messages of the
// wrong kind for their command are ignored.
TEST_F(LinkTest, IncomingMessagesAreCheckedAndIdsCutToThirtyTwoBits) {
    struct Case {
        const char *name;
        std::string text;
        bool asRequest;
        int answers; // auto_save_complete_response messages expected from side B
        int64_t answeredId;
    };
    zq_pb::Message wrongRpc;
    wrongRpc.mutable_rpc_request()->mutable_capture_setting();
    zq_pb::Message responseOn19;
    responseOn19.mutable_rpc_response()->mutable_clip_response()->mutable_format_list_response();
    const Case cases[] = {
        {"high bits dropped", encode(autoSaveRequest(4294967301LL)), true, 1, 5},
        {"all ones is -1", encode(autoSaveRequest(4294967295LL)), true, 1, -1},
        {"no header is 0", encode(autoSaveRequest(0, false)), true, 1, 0},
        {"other request kind", encode(wrongRpc), true, 0, 0},
        {"response on the request entry", encode(responseOn19), true, 0, 0},
        {"request on the response entry", encode(autoSaveRequest(3)), false, 0, 0},
        {"invalid Base64", "!!!!", true, 0, 0},
        {"empty", "", true, 0, 0},
    };
    size_t seen = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.asRequest) {
            b().bridge->onClipboardRequest(c.text);
        } else {
            b().bridge->onClipboardResponse(c.text);
        }
        // A marker request after each case shows when B has handled it.
        b().bridge->onClipboardRequest(encode(autoSaveRequest(777)));
        ASSERT_TRUE(waitFor([&] { return relay->sentBy(1).size() >= seen + c.answers + 1; }));
        const auto sent = relay->sentBy(1);
        ASSERT_EQ(seen + c.answers + 1, sent.size());
        if (c.answers) {
            EXPECT_EQ(c.answeredId, sent[seen].rpc_response().response_header().request_id());
        }
        EXPECT_EQ(777, sent.back().rpc_response().response_header().request_id());
        seen = sent.size();
    }
}

// What A sends crosses as Base64 in 72-character lines; B acknowledges the
// completion report, and A's request ids count on across a restart.
TEST_F(LinkTest, EnginesExchangeAutoSaveCompleteAcrossTheRelay) {
    zq_pb::ClipboardRequest request;
    request.mutable_auto_save_complete()->set_first_file_name(std::string(60, 'n'));
    ASSERT_TRUE(a().engine().send_request(request));
    ASSERT_TRUE(waitFor([&] { return log.count("Received auto_save_complete_response, req_id=1") == 1; }));
    a().engine().stop();
    ASSERT_TRUE(a().engine().start("controlled"));
    ASSERT_TRUE(a().engine().send_request(request));
    ASSERT_TRUE(waitFor([&] { return log.count("Received auto_save_complete_response, req_id=2") == 1; }));

    const auto texts = relay->textsSentBy(0);
    ASSERT_EQ(2u, texts.size());
    std::string bytes;
    relay->sentBy(0)[0].SerializeToString(&bytes);
    EXPECT_EQ(encodeBinaryToBase64(bytes, false), texts[0]);
    EXPECT_EQ(72u, texts[0].find("\r\n"));
    const auto answers = relay->sentBy(1);
    ASSERT_EQ(2u, answers.size());
    // Responses too are exactly the lines of their message's own serialisation.
    EXPECT_EQ(encode(answers[0]), relay->textsSentBy(1)[0]);
    EXPECT_EQ(zq_pb::CB_SUCCEEDED, answers[1].rpc_response().clip_response().auto_save_complete_response().err());
}

// The relay hands each side exactly the text the other sent, to the entry of
// its kind, whether it decodes what passes (for its record) or only looks at
// the start of each text (as a benchmark runs it).
TEST(LinkRelayTest, TextsArriveUnchangedAtTheEntryOfTheirKind) {
    zq_pb::Message stamped = autoSaveRequest(7);
    stamped.set_seq(-1);
    stamped.set_timestamp(1700000000123);
    zq_pb::Message range;
    range.mutable_rpc_response()->mutable_response_header()->set_request_id(-3);
    auto *answer = range.mutable_rpc_response()->mutable_clip_response()->mutable_file_contents_response();
    answer->set_data(std::string(300000, '\x5A'));
    answer->set_err(zq_pb::CB_SUCCEEDED);
    zq_pb::Message stampedRange = range;
    stampedRange.set_seq(1ll << 40);
    const struct {
        const char *name;
        zq_pb::Message message;
        bool request;
    } cases[] = {
        {"a request", autoSaveRequest(5), true},
        {"a request without header", autoSaveRequest(0, false), true},
        {"a request after seq and timestamp", stamped, true},
        {"a range answer of many lines", range, false},
        {"a range answer after seq", stampedRange, false},
    };
    for (const bool recording : {true, false}) {
        quillon::test::LinkRelay relay;
        relay.setRecording(recording);
        std::mutex mutex;
        std::vector<std::pair<bool, std::string>> arrived;
        const auto entry = [&](bool request) {
            return [&, request](const std::string &text) {
                std::lock_guard<std::mutex> lock(mutex);
                arrived.emplace_back(request, text);
            };
        };
        relay.setEndpoint(1, {entry(true), entry(false)});
        const auto send = relay.transportFrom(0);
        std::vector<std::string> sent;
        for (const auto &c : cases) {
            sent.push_back(encode(c.message));
            ASSERT_TRUE(send(sent.back()));
        }
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return arrived.size() == std::size(cases);
        }));
        for (size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(std::string(cases[i].name) + (recording ? ", recorded" : ", not recorded"));
            EXPECT_EQ(arrived[i].first, cases[i].request);
            EXPECT_TRUE(arrived[i].second == sent[i]) << "the text changed on the way";
        }
        EXPECT_EQ(relay.textsSentBy(0), recording ? sent : std::vector<std::string>());
    }
}
