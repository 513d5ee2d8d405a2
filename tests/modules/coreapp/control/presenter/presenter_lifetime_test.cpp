// The presenter outlives none of its own calls out: a window may close itself
// from anything the presenter tells it, and the receiver of sigAllViewClosed
// may delete the presenter meanwhile.
#include <QPointer>

#include "connected_presenter.h"
#include "reacting_view.h"
#include "support/fake_audio_endpoints.h"

namespace quillon::test {
namespace {

// Supplies a presenter in a known state as often as a test needs one. denyAStoredMicrophoneChoice
// is public because a lambda in operationRows, a free function, calls it from outside the class.
class PresenterLifetimeTest : public ConnectedPresenterFixture {
public:
    // The user left the microphone on for this device and has since denied its use.
    void denyAStoredMicrophoneChoice() {
        // Has to run after makeReadyPresenter, which writes "Allow" and would undo the denial.
        setMicrophoneConsent(u"Deny");
        Common::LocalConfig::instance()->setLocalSetting(kDevice, "microphone_switch", true, false);
    }

    void setMicrophoneConsent(const char16_t *value) {
        platform::registry::Key key;
        // A failed assertion leaves only this helper: the failure is recorded, but the caller
        // carries on with its next line.
        ASSERT_EQ(platform::registry::Key::create(platform::registry::Hive::CurrentUser,
                                                  u"Software\\Microsoft\\Windows\\CurrentVersion\\"
                                                  u"CapabilityAccessManager\\ConsentStore\\microphone",
                                                  key),
                  platform::registry::kSuccess);
        ASSERT_EQ(key.setString(u"value", value), platform::registry::kSuccess);
    }

protected:
    void SetUp() override {
        ConnectedPresenterFixture::SetUp();
        // The feature table and the microphone are set up once per test, while makeReadyPresenter
        // may run many times on top of them.
        useTestFeatureTable();
        endpoints.add("mic-1", u"USB Microphone");
    }

    // A presenter of a peer that knows the microphone, with one screen, whose
    // resolution refresh is posted without delay.
    void makeReadyPresenter() {
        // Doesn't go through makePresenter, because the refresh delay has to be in the environment
        // when the presenter is constructed.
        ControlPresenterEnvironment environment = testEnvironment();
        environment.resolutionRefreshDelayMs = 0;
        presenter = std::make_unique<ControlPresenter>(kDevice, 1, "Desk", environment);
        presenter->setDevicePlatform(1);
        // The version a row starts from; oldPeer lowers it to 1.2.0 afterwards.
        presenter->setControlledVersionCode("2.0.0");
        giveScreens({screenRecord(1, 2560, 1440)});
        Common::LocalConfig::instance()->setLocalSetting("microphone", "guide", false, false);
        // Written on every call because an earlier row may have left something else: the row that
        // denies a stored choice ends with "Deny", and the next row must start from "Allow" again.
        setMicrophoneConsent(u"Allow");
    }

    FakeAudioEndpoints endpoints;
};

// One operation to be interrupted. prepare brings a fresh presenter from makeReadyPresenter into
// the state the operation needs, and act is the call under test, during which the presenter may be
// destroyed. name appears in the trace of a failure.
struct OperationRow {
    const char *name;
    std::function<void(PresenterLifetimeTest &, ControlPresenter &)> prepare;
    std::function<void(ControlPresenter &)> act;
};

// The operations that tell the windows something, each in a state where it does.
std::vector<OperationRow> operationRows() {
    const auto nothing = [](PresenterLifetimeTest &, ControlPresenter &) {};
    const auto oldPeer = [](PresenterLifetimeTest &, ControlPresenter &p) { p.setControlledVersionCode("1.2.0"); };
    const auto microphoneStarted = [](PresenterLifetimeTest &, ControlPresenter &p) { p.initMicrophone(false); };
    const auto peerLevels = [](int captureSetting, const std::string &capabilities) {
        // Captures both arguments by value, because the row runs long after this call has returned
        // and its temporary string is gone.
        return [captureSetting, capabilities](PresenterLifetimeTest &, ControlPresenter &p) {
            zq_pb::FeatureFlag flags;
            flags.set_ff_capture_setting(captureSetting);
            p.getSessionObject()->featureHelper()->set_peer_feature(flags);
            // An empty text means that no capability answer is delivered, so the row runs with the
            // peer's feature level alone.
            if (!capabilities.empty()) {
                p.getNegotiation()->onDualNegotiateCapability(capabilities);
            }
        };
    };
    const std::string hdrDisplays = R"("local_display_info":[{"id":1,"fps":60,"hdr":0}],)"
                                    R"("remote_display_info":[{"id":2,"fps":60,"hdr":0}])";
    // Two entries with the same chroma and quality, one at 10 bits and one at 8, so that the same
    // text can serve the rows that turn HDR on and off.
    const std::string hdrCapabilities = capabilityText({{1, 4, 0, true}, {1, 4, 0, false}}, hdrDisplays);
    // Differs from hdrCapabilities only in the local display, whose hdr is 1 in place of 0; the
    // remote display and both entries stay the same.
    const std::string noHdrHere =
        capabilityText({{1, 4, 0, true}, {1, 4, 0, false}}, R"("local_display_info":[{"id":1,"fps":60,"hdr":1}],)"
                                                            R"("remote_display_info":[{"id":2,"fps":60,"hdr":0}])");

    // A new row must make the presenter call a window at least once after prepare, or the test's
    // check for a count above zero fails.
    std::vector<OperationRow> rows;
    // The microphone.
    rows.push_back({"guide at start", nothing, [](ControlPresenter &p) { p.initMicrophone(true); }});
    rows.push_back({"restored choice without permission",
                    [](PresenterLifetimeTest &t, ControlPresenter &) { t.denyAStoredMicrophoneChoice(); },
                    [](ControlPresenter &p) { p.initMicrophone(false); }});
    // The microphone is started in prepare, so initMicrophone's own notices are not part of the
    // operation under test.
    rows.push_back({"microphone state", microphoneStarted, [](ControlPresenter &p) { p.syncMicrophoneState(); }});
    rows.push_back({"microphone closed", microphoneStarted, [](ControlPresenter &p) { p.sendCloseMicrophone(); }});
    rows.push_back({"open for an old peer", oldPeer, [](ControlPresenter &p) { p.sendOpenMicrophone(nullptr, true); }});
    rows.push_back({"close for an old peer", oldPeer, [](ControlPresenter &p) { p.sendCloseMicrophone(); }});
    // Resolution, video mode and zoom.
    rows.push_back({"unlisted resolution", nothing, [](ControlPresenter &p) {
                        // The only screen lists 2560x1440 and nothing else, so a 1000x1000 request
                        // is bound to miss the list.
                        p.changeResolution(1, {1000, 1000, 1000, 1000}, 1280, 720);
                    }});
    rows.push_back({"render size notice", nothing, [](ControlPresenter &p) {
                        p.changeResolutionEx(1, 4, {1600, 900, 1600, 900}, 1280, 720, nullptr);
                    }});
    rows.push_back({"view resolution", nothing, [](ControlPresenter &p) { p.updateViewResolution(); }});
    // Only posts the refresh. With the delay of 0 set in makeReadyPresenter, it is the drain
    // handed to closeFromEveryCall that gets it to run, so windows can also close after act has
    // returned.
    rows.push_back({"resolution refresh", nothing, [](ControlPresenter &p) { p.postResolutionRefresh(); }});
    rows.push_back({"empty resolution tip", nothing, [](ControlPresenter &p) { p.showEmptyResolutionTip(1); }});
    rows.push_back(
        {"video mode", nothing, [](ControlPresenter &p) { p.changeVideoMode(p.getCurrentVideoMode() == 0 ? 1 : 0); }});
    // This row and the next differ only in the last argument, 1 here and 2 there; both run without
    // a feature level from the peer.
    rows.push_back({"zoom needs an upgrade", nothing, [](ControlPresenter &p) { p.dpiScaleSetting(1, 1); }});
    rows.push_back({"zoom setting", nothing, [](ControlPresenter &p) { p.dpiScaleSetting(1, 2); }});
    // Video settings.
    rows.push_back({"negotiation degrades", peerLevels(6, capabilityText({{1, 2, 0, false}})),
                    [](ControlPresenter &p) { p.negotiationParam(); }});
    rows.push_back({"custom bit rate for an old peer", peerLevels(3, ""),
                    [](ControlPresenter &p) { p.changeVideoQuality(2, 5, 20000000); }});
    rows.push_back({"quality above the best", peerLevels(6, capabilityText({{1, 3, 0, false}})),
                    [](ControlPresenter &p) { p.changeVideoQuality(1, 3, 0); }});
    rows.push_back({"HDR for an old peer", peerLevels(3, ""), [](ControlPresenter &p) { p.openHDR(1, true); }});
    rows.push_back(
        {"HDR without a display for it", peerLevels(6, noHdrHere), [](ControlPresenter &p) { p.openHDR(1, true); }});
    rows.push_back({"HDR on", peerLevels(6, hdrCapabilities), [](ControlPresenter &p) { p.openHDR(1, true); }});
    // Starts from the same state as the row before it, so HDR has not been switched on here: the
    // row also requires that switching it off tells the windows something.
    rows.push_back({"HDR off", peerLevels(6, hdrCapabilities), [](ControlPresenter &p) { p.openHDR(1, false); }});
    rows.push_back(
        {"true colour for an old peer", peerLevels(2, ""), [](ControlPresenter &p) { p.openTrueColor(1, true); }});
    // The same call as in the row above, but at level 6 in place of 2. What limits it now is the
    // capability text, whose single entry has chroma 1 at 8 bits.
    rows.push_back({"true colour the peer cannot do", peerLevels(6, capabilityText({{1, 4, 0, false}})),
                    [](ControlPresenter &p) { p.openTrueColor(1, true); }});
    // Windows, connection and remote controls.
    rows.push_back(
        {"focus", nothing, [](ControlPresenter &p) { p.focusControlView(p.getControlViews().front(), 1, 2); }});
    rows.push_back({"focus cleared", nothing, [](ControlPresenter &p) { p.clearViewFocus(); }});
    rows.push_back({"screen window", nothing, [](ControlPresenter &p) { p.getScreenView(1); }});
    rows.push_back({"query A", nothing, [](ControlPresenter &p) { p.anyViewQueryA(1); }});
    rows.push_back({"query B", nothing, [](ControlPresenter &p) { p.anyViewQueryB(1); }});
    rows.push_back({"query C", nothing, [](ControlPresenter &p) { p.firstViewQueryC(1, 2); }});
    rows.push_back({"notice A", nothing, [](ControlPresenter &p) { p.broadcastViewNoticeA(1); }});
    rows.push_back({"notice B", nothing, [](ControlPresenter &p) { p.broadcastViewNoticeB(1); }});
    rows.push_back({"notice C", nothing, [](ControlPresenter &p) { p.broadcastViewNoticeC(); }});
    rows.push_back({"notice D", nothing, [](ControlPresenter &p) { p.broadcastViewNoticeD(); }});
    rows.push_back({"notice E", nothing, [](ControlPresenter &p) { p.broadcastViewNoticeE(1); }});
    rows.push_back({"notice F", nothing, [](ControlPresenter &p) { p.broadcastViewNoticeF(1); }});
    rows.push_back({"notice G", nothing, [](ControlPresenter &p) { p.broadcastViewNoticeG(); }});
    // Has to differ from the 2.0.0 set in makeReadyPresenter to count as a new version.
    rows.push_back({"peer online with a new version", nothing,
                    [](ControlPresenter &p) { p.deviceOnlineUpdate(QStringLiteral("3.0")); }});
    rows.push_back({"reconnect after an upgrade", nothing,
                    [](ControlPresenter &p) { p.reconnectServerAfterUpgrade("source", 1); }});
    // Calls the timeout handler directly, so the row doesn't depend on when the 5 ms clock fires.
    rows.push_back({"connected clock", nothing, [](ControlPresenter &p) { p.onConnectClockTimeout(); }});
    rows.push_back({"relay for an old peer", oldPeer, [](ControlPresenter &p) { p.setUseRelay(1, true); }});
    rows.push_back(
        {"virtual mouse for an old peer", nothing, [](ControlPresenter &p) { p.sendVirtualDriverStatus(2, false); }});
    rows.push_back({"device alias", nothing, [](ControlPresenter &p) { p.updateDeviceAlias(u"B\u00fcro"); }});
    rows.push_back({"application launched", nothing, [](ControlPresenter &p) { p.sendStartLaunchApp({}); }});
    rows.push_back({"last window closed", nothing, [](ControlPresenter &p) {
                        // A local copy, so the loop keeps its list while deleteControlView removes
                        // views and even after the presenter is gone.
                        const std::vector<IControlView *> views = p.getControlViews();
                        ControlPresenter *self = &p;
                        // Becomes null by itself when the presenter is destroyed. The reference p
                        // and the pointer self don't, so self is used only behind this check.
                        QPointer<ControlPresenter> alive(self);
                        for (IControlView *view : views) {
                            // Checked before each view because any deleteControlView may end the
                            // presenter; the views left over are then skipped.
                            if (alive) {
                                self->deleteControlView(view, nullptr);
                            }
                        }
                    }});
    return rows;
}

TEST_F(PresenterLifetimeTest, EveryOperationSurvivesItsWindowsClosingAndThePresenterDeleted) {
    for (const OperationRow &row : operationRows()) {
        SCOPED_TRACE(row.name);
        // Handed over as a function because a run destroys its presenter: the helper can then
        // build another in the same state, with the row's preparation applied again.
        const auto make = [&] {
            makeReadyPresenter();
            row.prepare(*this, *presenter);
        };
        // Zero calls would mean that the row survived only because no window was ever given the
        // chance to close, so a count above zero is required.
        EXPECT_GT(closeFromEveryCall(presenter, make, row.act, [this] { drain(); }), 0) << "the windows heard nothing";
    }
}

// The peer's refusal of an open reaches the windows through the open's
// completion; when they close from it and the presenter goes, neither the
// completion nor the answer's handler goes on.
TEST_F(PresenterLifetimeTest, AnOpenRefusedWhileTheWindowsCloseGoesNoFurther) {
    makeReadyPresenter();
    connectSession();
    presenter->initMicrophone(false);
    ReactingView first;
    ReactingView second;
    presenter->addControlView(&first);
    presenter->addControlView(&second);
    // Connected without a context object, so the lambda runs directly inside the emission: the
    // presenter is destroyed while its own signal is still on the stack.
    QObject::connect(presenter.get(), &ControlPresenter::sigAllViewClosed, [this] { presenter.reset(); });
    // Only says that the request was passed on; the outcome arrives later, through the completion
    // that the refusal below triggers.
    ASSERT_EQ(presenter->sendOpenMicrophone(nullptr, true), ControlPresenter::kMicrophoneHandedOn);
    // The request id can be read only once the request has reached the peer, so the test pumps
    // until it shows up there.
    ASSERT_TRUE(pumpFor([&] { return !audioPolicies().empty(); }));
    const int64_t requestId = lastAudioRequestId();
    ASSERT_GT(requestId, 0);

    int calls = 0;
    const auto closeBoth = [&] {
        // Counts before closing, because deleteControlView calls back into this same function. The
        // notice makes it 1 and starts the closing; the handles of the first and second window
        // make it 2 and 3 and close nothing again.
        if (++calls == 1) {
            presenter->deleteControlView(&first, nullptr);
            presenter->deleteControlView(&second, nullptr);
        }
    };
    first.onCall = closeBoth;
    second.onCall = closeBoth;
    RpcErrorCode refusal;
    // Ties the refusal to the open that is still pending; with another number it would not be the
    // answer to that request.
    refusal.seq_ = requestId;
    refusal.errors.push_back({3, "", ""});
    // Raised on the session's event directly instead of by a peer message. The presenter is
    // destroyed before notify returns, so the code behind the event has to stop without touching
    // it.
    presenter->getSessionObject()->eventMicrophoneException.notify(nullptr, refusal);
    // Runs what is still queued, so that a late call to a window would push the count above 3
    // before it is checked.
    drain();
    EXPECT_EQ(presenter, nullptr);
    EXPECT_EQ(calls, 3) << "the closing notice and the two windows' handles, nothing after";
}

// A peer's message whose notice closes both windows ends the presenter, and the
// session it came through with it: the session goes no further either. One
// peer and session per case.
struct PeerMessageCase {
    const char *label;
    QJsonArray before; // delivered while the windows stay
    // Delivered once the windows react, so the first notice it causes closes both of them.
    QJsonArray closing;
};

// Parameterised by an index into cases() and not by the case itself, so the messages are built
// again inside each test.
class PresenterPeerMessageTest : public PresenterLifetimeTest, public ::testing::WithParamInterface<size_t> {
public:
    // Static because the instantiation below needs the number of cases when no fixture object
    // exists.
    static std::vector<PeerMessageCase> cases();
};

std::vector<PeerMessageCase> PresenterPeerMessageTest::cases() {
    zq_pb::Message echo;
    echo.mutable_simple_action()->set_action(zq_pb::SimpleAction::ACTION_TYPE_ECHO_RESPONSE);
    zq_pb::Message wrongDriver;
    wrongDriver.mutable_simple_action()->set_action(zq_pb::SimpleAction::ACTION_TYPE_NEED_RESTART_USERAPP);
    zq_pb::Message screens;
    zq_pb::Screen *screen = screens.mutable_screens()->add_screens();
    screen->set_id(1);
    // The same index as track_index in firstVideoTrack below, which is what links the kept screens
    // to that track.
    screen->set_video_track_index(0);
    screen->set_is_primary_screen(true);
    screen->mutable_current_resolution()->set_width(1920);
    screen->mutable_current_resolution()->set_height(1080);
    *screen->add_resolutions() = screen->current_resolution();
    // Points at the one screen added above, whose id is also 1.
    screens.mutable_screens()->set_current_screen_id(1);
    const QJsonObject firstVideoTrack{{"cb", "media_track"}, {"text", R"({"type":"video","track_index":0})"}};
    // Only the last case fills before: its screens arrive first and are kept, and the video track
    // that follows brings them to the windows. In the other three a single message does it.
    return {
        {"a second echo answer", {}, {pbLine("control_data", echo)}},
        {"the peer's wrong microphone driver", {}, {pbLine("control_data", wrongDriver)}},
        {"a room error", {}, {StandInPeerProcess::state("room_state", 3)}},
        {"screens kept for the first video track", {pbLine("control_data", screens)}, {firstVideoTrack}},
    };
}

TEST_P(PresenterPeerMessageTest, AMessageThatClosesTheWindowsEndsItsSessionToo) {
    const PeerMessageCase c = cases().at(GetParam());
    SCOPED_TRACE(c.label);
    makeReadyPresenter();
    connectSession();
    ReactingView first;
    ReactingView second;
    presenter->addControlView(&first);
    presenter->addControlView(&second);
    QObject::connect(presenter.get(), &ControlPresenter::sigAllViewClosed, [this] { presenter.reset(); });
    // onCall is still unset at this point, so notices caused by these messages close nothing.
    if (!c.before.isEmpty()) {
        deliver(c.before);
    }
    // Shows that the preparation left the presenter alive, so its end below can only come from the
    // closing message.
    ASSERT_NE(presenter, nullptr);
    bool closed = false;
    const auto closeBoth = [&] {
        // Set before the windows are deleted, because deleting them calls back in here. A flag is
        // enough, as this test checks only that the presenter ends and not how many calls were
        // made.
        if (!closed) {
            closed = true;
            presenter->deleteControlView(&first, nullptr);
            presenter->deleteControlView(&second, nullptr);
        }
    };
    first.onCall = closeBoth;
    second.onCall = closeBoth;
    // The presenter goes while the message is still being handled, and the session with it, so
    // every level that passed the message on must return without using either.
    deliver(c.closing);
    EXPECT_EQ(presenter, nullptr);
}

// The upper bound is exclusive: four cases give the indices 0 to 3. A case added to cases() is
// picked up without a change here.
INSTANTIATE_TEST_SUITE_P(Cases, PresenterPeerMessageTest,
                         ::testing::Range<size_t>(0, PresenterPeerMessageTest::cases().size()));

} // namespace
} // namespace quillon::test
