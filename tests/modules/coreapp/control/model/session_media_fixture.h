/*
 * Brings a control session up to a confirmed control channel and records the picture, sound and
 * port mapping events it raises. SetUp joins three parts by plain pointers: the session is given
 * the model, the model is given the presenter, and the presenter passes render and capture calls
 * back to the session. connectPb() then plays the peer's side up to the echo answer, so it has to
 * run before a test relies on the link. Outgoing traffic is checked through the recorded engine
 * calls, decoded again by slot and message kind.
 */
#pragma once

// A session whose control channel is confirmed, with a real screen model and
// its presenter, the peer's messages written as protobuf and the engine's
// recorded sends read back as messages.
#include <climits>
#include <cstdint>
#include <vector>

#include <QJsonDocument>
#include <google/protobuf/util/json_util.h>

#include "modules/coreapp/common/localconfig.h"
#include "modules/coreapp/control/model/control_session_screen.h"
#include "modules/coreapp/control/model/guest_text_message_handler.h"
#include "session_fixture.h"

namespace quillon::test {

// The model's presenter: a window per screen and the session behind it.
struct ModelPresenter : IScreenModelPresenter, IScreenVideoControl {
    // A made-up handle, 0x1000 plus the id: screen 2 gives 0x1002, and screen 0 still gets a value
    // that is not null.
    platform::NativeWindow getScreenHwnd(int screenId) override {
        return reinterpret_cast<platform::NativeWindow>(static_cast<intptr_t>(0x1000 + screenId));
    }
    // The presenter is its own video control while it has a session. The null answer tells the
    // caller that there is none to stop or restart, since both of those calls go through the
    // session pointer.
    IScreenVideoControl *getSession() override { return session != nullptr ? this : nullptr; }
    std::string getDeviceId() const override { return "remote-1"; }
    void stopScreenVideoRender(int screenId) override { session->stopScreenVideoRender(screenId); }
    void sendRestartCapture(int screenId) override { session->sendRestartCapture(screenId); }
    // Not owned. SetUp points it at the fixture's session, so a test that makes another session
    // has to set it again.
    ControlConnectionSession *session = nullptr;
};

// What the session raised for the picture and sound.
struct MediaEvents {
    std::vector<ConnectionScreenInfo> screens;
    std::vector<ConnectionFrameRectWithScreen> rects;
    std::vector<ConnectionCustomCursor> cursors;
    std::vector<NotifyAudioReceive> audio;
    std::vector<ConnectionStatistics> statistics;
    std::vector<port_mapping::RuleStatusNotify> rules;
    int connected = 0;

    void onScreens(const void *, ConnectionScreenInfo &v) { screens.push_back(v); }
    void onRect(const void *, ConnectionFrameRectWithScreen &v) { rects.push_back(v); }
    void onCursor(const void *, ConnectionCustomCursor &v) { cursors.push_back(v); }
    void onAudio(const void *, NotifyAudioReceive &v) { audio.push_back(v); }
    void onStatistics(const void *, ConnectionStatistics &v) { statistics.push_back(v); }
    void onRule(const void *, port_mapping::RuleStatusNotify &v) { rules.push_back(v); }
    void onConnected(const void *, NotifyConnected &) { ++connected; }

    // One list of events serves both attaching and detaching. A Poco delegate is matched by its
    // target object and method, so the fresh delegates made for the second pass remove those added
    // in the first.
    template <typename Apply> void each(ControlConnectionSession &s, Apply apply) {
        using M = MediaEvents;
        apply(s.eventScreenInfo, Poco::delegate(this, &M::onScreens));
        apply(s.eventFrameRect, Poco::delegate(this, &M::onRect));
        apply(s.eventCustomCursor, Poco::delegate(this, &M::onCursor));
        apply(s.eventAudioReceive, Poco::delegate(this, &M::onAudio));
        apply(s.eventStatistics, Poco::delegate(this, &M::onStatistics));
        apply(s.eventPortMappingRuleStatus, Poco::delegate(this, &M::onRule));
        apply(s.eventConnected, Poco::delegate(this, &M::onConnected));
    }
};

class SessionMediaFixture : public SessionFixture {
public:
    // Screens as the peer lists them: {id, video track, primary}.
    struct ScreenRow {
        int id;
        int track;
        bool primary;
    };

protected:
    void SetUp() override {
        SessionFixture::SetUp();
        // The source is set through a static call and outlives the fixture, so TearDown has to
        // clear it again for the tests that follow.
        Common::LocalConfig::setUserIdSource([] { return std::string("user-1"); });
        makeSession();
        presenter.session = session.get();
        model.setControlPresenter(&presenter);
        session->setSessionScreen(&model);
        media.each(*session, [](auto &event, auto delegate) { event += delegate; });
    }
    void TearDown() override {
        // A test may have ended the session itself, and then there is nothing left to detach from.
        if (session) {
            media.each(*session, [](auto &event, auto delegate) { event -= delegate; });
        }
        SessionFixture::TearDown();
        Common::LocalConfig::setUserIdSource(nullptr);
    }

    static QJsonObject pbLine(const char *cb, const google::protobuf::Message &message) {
        std::string text;
        EXPECT_TRUE(google::protobuf::util::MessageToJsonString(message, &text).ok());
        return QJsonObject{{"cb", cb}, {"pb", QJsonDocument::fromJson(QByteArray::fromStdString(text)).object()}};
    }
    // For type video and index 0 the text is {"type":"video","track_index":0}. The type is pasted
    // in without escaping, so it must be a plain word.
    static QJsonObject trackLine(const char *type, int index) {
        const std::string text =
            std::string(R"({"type":")") + type + R"(","track_index":)" + std::to_string(index) + "}";
        return QJsonObject{{"cb", "media_track"}, {"text", QString::fromStdString(text)}};
    }
    // Every screen gets 60 fps and 1920x1080, listed both as its current and as its one selectable
    // resolution, so tests vary just the id, the track and the primary flag.
    static zq_pb::Message screenList(const std::vector<ScreenRow> &rows, int current) {
        zq_pb::Message m;
        zq_pb::ScreenSources *sources = m.mutable_screens();
        for (const ScreenRow &row : rows) {
            zq_pb::Screen *screen = sources->add_screens();
            screen->set_id(row.id);
            screen->set_video_track_index(row.track);
            screen->set_is_primary_screen(row.primary);
            screen->set_fps(60);
            zq_pb::WinRect *rect = screen->mutable_current_resolution();
            rect->set_width(1920);
            rect->set_height(1080);
            *screen->add_resolutions() = *rect;
        }
        sources->set_current_screen_id(current);
        return m;
    }

    // Room, peer link and the echo answer with the peer's capability levels.
    // `afterStart` runs once the start request was made (the presenter's setup).
    void connectPb(int captureSetting = 6, int qosStat = 0, const std::function<void()> &afterStart = {}) {
        // The peer's answer is prepared first, so that it is ready when the session's echo request
        // arrives. A failing ASSERT in here leaves this helper but not the test that called it.
        ASSERT_TRUE(peer.setEcho(
            QJsonObject{{"answer", true},
                        {"feature_flag", QJsonObject{{"ffCaptureSetting", captureSetting}, {"ffQosStat", qosStat}}}}));
        startToLogin();
        if (afterStart) {
            afterStart();
        }
        loginToPeer();
        // The engine's peer state 5 is what brings the session's status to 6. The control channel
        // is announced after that, and the echo answer then confirms the link.
        ASSERT_TRUE(peer.run({StandInPeerProcess::state("peer_state", 5)}));
        ASSERT_TRUE(pumpFor([&] { return status() == 6; }));
        ASSERT_TRUE(peer.run({StandInPeerProcess::channel("CONTROL_DATA_CHANNEL")}));
        ASSERT_TRUE(pumpFor([&] { return session->isPbConnected(); }));
        drain();
    }
    // Messages the engine was given on a send slot (10 custom, 11 text, 13 pb), of one kind.
    std::vector<zq_pb::Message> sent(int slot, zq_pb::Message::WhichCase which) {
        std::vector<zq_pb::Message> out;
        for (const auto &call : callsOf(slot)) {
            zq_pb::Message m;
            // Slot 10 also carries JSON text, so a payload that does not parse is skipped and not
            // counted as a failure.
            if (m.ParseFromString(call.bytes.at("data")) && m.which_case() == which) {
                out.push_back(m);
            }
        }
        return out;
    }
    std::vector<zq_pb::RpcRequest> sentRequests(zq_pb::RpcRequest::WhichCase which) {
        std::vector<zq_pb::RpcRequest> out;
        for (const auto &m : sent(11, zq_pb::Message::kRpcRequest)) {
            if (m.rpc_request().which_case() == which) {
                out.push_back(m.rpc_request());
            }
        }
        return out;
    }
    std::vector<zq_pb::SimpleAction> sentActions(zq_pb::SimpleAction::ActionType type) {
        std::vector<zq_pb::SimpleAction> out;
        for (const auto &m : sent(11, zq_pb::Message::kSimpleAction)) {
            if (m.simple_action().action() == type) {
                out.push_back(m.simple_action());
            }
        }
        return out;
    }

    // The model's clock, read through the lambda given to the model below; a test moves time by
    // assigning to it.
    int64_t modelNow = 1000;
    ModelPresenter presenter;
    ControlSessionScreen model{u"Super", u"Virtual", u"Screen", u"%s %d", u"Desk", 0, [this] { return modelNow; }};
    MediaEvents media;
};

} // namespace quillon::test
