// Forwarding the local microphone through the presenter.
#include "connected_presenter.h"
#include "support/fake_audio_endpoints.h"

namespace quillon::test {
namespace {

using ::testing::_;
using ::testing::AnyNumber;

// Runs the presenter's microphone calls against fake audio endpoints, with the peer's replies
// raised by hand through answer(). Every test begins with one microphone present but microphone
// handling not started, so a test calls initMicrophone itself once its stored choice and endpoints
// are as it wants them. Two switches are compared throughout: the choice stored in the local
// settings, and the presenter's own, which turns on only when the peer has accepted an open.
class PresenterMicrophoneTest : public ConnectedPresenterFixture {
protected:
    void SetUp() override {
        ConnectedPresenterFixture::SetUp();
        useTestFeatureTable();
        endpoints.add("mic-1", u"USB Microphone");
        makePresenter();
        // Platform 1 at version 2.0.0 has the microphone feature in the test table; the refusal
        // test leaves that state by moving to version 1.4.9 and then to platform 7.
        presenter->setDevicePlatform(1);
        presenter->setControlledVersionCode("2.0.0");
    }

    // Reads the stored choice, false if none was stored. It can differ from
    // presenter->getMicrophoneSwitch(): after a restore that could not be sent, this one is still
    // true while the presenter's is false.
    bool microphoneSwitch() {
        return Common::LocalConfig::instance()->getLocalSetting<bool>(kDevice, "microphone_switch", false);
    }
    void setMicrophoneSwitch(bool on) {
        Common::LocalConfig::instance()->setLocalSetting(kDevice, "microphone_switch", on, false);
    }
    // The peer's answer to the open request with this id.
    void answer(int64_t requestId, int errorCode, bool withEntry = true) {
        // The event is raised directly on the session object, and its effects are there when
        // answer() returns, so callers check them without pumping. The reply is matched to its
        // request by seq_ alone.
        RpcErrorCode rsp;
        rsp.seq_ = requestId;
        if (withEntry) {
            rsp.errors.push_back({errorCode, "", ""});
        }
        presenter->getSessionObject()->eventMicrophoneException.notify(nullptr, rsp);
    }

    FakeAudioEndpoints endpoints;
};

TEST_F(PresenterMicrophoneTest, AUserOpenIsAnsweredByThePeerOnce) {
    connectSession();
    presenter->initMicrophone(false);
    NiceView view;
    presenter->addControlView(&view);
    int done = 0;
    EXPECT_EQ(presenter->sendOpenMicrophone([&done] { ++done; }, true), ControlPresenter::kMicrophoneHandedOn);
    // The id can be read only after the request has reached the peer, hence the wait before
    // lastAudioRequestId().
    ASSERT_TRUE(pumpFor([&] { return audioPolicies() == std::vector<int>{1}; }));
    const int64_t id = lastAudioRequestId();
    ASSERT_GT(id, 0);

    answer(id + 1000, 0); // nobody waits for that id
    EXPECT_EQ(done, 0);
    EXPECT_FALSE(presenter->getMicrophoneSwitch());

    // Set before the answer, because the views are told from within answer().
    EXPECT_CALL(view, setMicrophoneOpen(true));
    EXPECT_CALL(view, setMicrophoneState(1)).Times(AnyNumber());
    answer(id, 0);
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(presenter->getMicrophoneSwitch());
    EXPECT_TRUE(microphoneSwitch());
    ::testing::Mock::VerifyAndClearExpectations(&view);

    // A repeated reply with the same id finds no waiting completion, so the count stays at 1
    // instead of reaching 2.
    answer(id, 0); // the completion ran already
    EXPECT_EQ(done, 1);

    // Closing sends policy 0 and forgets the choice.
    presenter->sendCloseMicrophone();
    // The list keeps each policy received so far: the 1 of the open, then the 0 of the close.
    ASSERT_TRUE(pumpFor([&] { return audioPolicies() == std::vector<int>({1, 0}); }));
    EXPECT_FALSE(presenter->getMicrophoneSwitch());
    EXPECT_FALSE(microphoneSwitch());
    presenter->deleteControlView(&view, nullptr);
}

TEST_F(PresenterMicrophoneTest, AFailedAnswerLeavesTheMicrophoneOffAndTellsTheViews) {
    connectSession();
    presenter->initMicrophone(false);
    NiceView view;
    presenter->addControlView(&view);
    struct Case {
        const char *label;
        bool fromUser;
        bool withEntry;
    };
    for (const Case c : {Case{"user, error 3", true, true}, Case{"restore, error 3", false, true},
                         Case{"user, no entries", true, false}}) {
        SCOPED_TRACE(c.label);
        // Starts each case as opened, so that the false checked below comes from the failed answer
        // and not from the initial state.
        presenter->getMicrophoneModel()->set_opened(true);
        ASSERT_EQ(presenter->sendOpenMicrophone(nullptr, c.fromUser), ControlPresenter::kMicrophoneHandedOn);
        ASSERT_TRUE(pumpFor([&] { return lastAudioRequestId() > 0; }));
        // An entry's own code is passed on, here 3. A reply with no entries is a failure too, not
        // a success, and is shown as -1.
        EXPECT_CALL(view, onMicrophoneError(c.withEntry ? 3 : -1));
        answer(lastAudioRequestId(), 3, c.withEntry);
        EXPECT_FALSE(presenter->getMicrophoneSwitch()) << "the peer refused it";
        EXPECT_FALSE(microphoneSwitch());
        ::testing::Mock::VerifyAndClearExpectations(&view);
    }
    presenter->deleteControlView(&view, nullptr);
}

// The obstacles pile up and are not taken away again, so each answer also fixes the order of the
// checks: a missing feature is reported before a missing device, a missing device before denied
// consent, and denied consent before a request that cannot be sent.
TEST_F(PresenterMicrophoneTest, RefusalsAnswerTheirCodes) {
    NiceView view;
    presenter->addControlView(&view);

    // Not started yet: the model is not working.
    EXPECT_EQ(presenter->sendOpenMicrophone(nullptr, true), ControlPresenter::kMicrophoneModelNotWorking);

    presenter->initMicrophone(false);
    // Without a pb channel nothing can be sent, and nothing is waited for.
    EXPECT_EQ(presenter->sendOpenMicrophone(nullptr, true), ControlPresenter::kMicrophoneNotSent);

    // Consent denied for desktop applications.
    platform::registry::Key key;
    ASSERT_EQ(platform::registry::Key::create(
                  platform::registry::Hive::CurrentUser,
                  u"Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone",
                  key),
              platform::registry::kSuccess);
    // Consent is denied after initMicrophone has run and the next open already sees it, so it has
    // to be read at the open and not remembered from the start.
    ASSERT_EQ(key.setString(u"value", u"Deny"), platform::registry::kSuccess);
    EXPECT_CALL(view, showMicrophonePermissionTip());
    EXPECT_EQ(presenter->sendOpenMicrophone(nullptr, true), ControlPresenter::kMicrophoneNoPermission);
    ::testing::Mock::VerifyAndClearExpectations(&view);

    // No microphone at all.
    endpoints.remove("mic-1");
    // Consent is still denied here, yet the answer is the missing device. The removal counts at
    // once, with no event loop run in between.
    EXPECT_EQ(presenter->sendOpenMicrophone(nullptr, true), ControlPresenter::kMicrophoneNoDevice);

    // A peer version without the feature: the upgrade guide.
    presenter->setControlledVersionCode("1.4.9");
    // Twice because both calls below show it: the refused open and the close.
    EXPECT_CALL(view, showUpgradeGuide(-1, 1, 0)).Times(2);
    EXPECT_EQ(presenter->sendOpenMicrophone(nullptr, true), ControlPresenter::kMicrophoneNotAvailable);
    presenter->sendCloseMicrophone();
    ::testing::Mock::VerifyAndClearExpectations(&view);

    // A platform that has not published it: no guide, no view call.
    presenter->setDevicePlatform(7);
    EXPECT_CALL(view, showUpgradeGuide(_, _, _)).Times(0);
    EXPECT_CALL(view, setMicrophoneState(_)).Times(0);
    // Same code as for the old version, so the code alone does not tell a caller whether a guide
    // was shown.
    EXPECT_EQ(presenter->sendOpenMicrophone(nullptr, true), ControlPresenter::kMicrophoneNotAvailable);
    presenter->syncMicrophoneState();
    presenter->deleteControlView(&view, nullptr);
}

TEST_F(PresenterMicrophoneTest, RestoringTheLastChoice) {
    struct Case {
        const char *label;
        bool microphonePresent;
        bool switchAfter;
    };
    // No device: the choice is dropped. No pb channel (code 5): nothing reached
    // the peer, so the choice stays for the next connection.
    for (const Case c : {Case{"no capture device", false, false}, Case{"request not sent", true, true}}) {
        SCOPED_TRACE(c.label);
        if (!c.microphonePresent) {
            endpoints.remove("mic-1");
        }
        // Stored anew for each case, since the first one drops it.
        setMicrophoneSwitch(true);
        presenter->initMicrophone(false);
        // Off in both cases: a stored choice alone does not turn the presenter's switch on, only
        // the peer's acceptance does.
        EXPECT_FALSE(presenter->getMicrophoneSwitch());
        EXPECT_EQ(microphoneSwitch(), c.switchAfter);
        endpoints.add("mic-1", u"USB Microphone");
    }
}

TEST_F(PresenterMicrophoneTest, ARestoreHandedOnIsSettledByThePeersAnswer) {
    connectSession();
    setMicrophoneSwitch(true);
    presenter->initMicrophone(false);
    // No open is called here: initMicrophone sends policy 1 itself because the stored choice is on
    // and the session has a channel.
    ASSERT_TRUE(pumpFor([&] { return audioPolicies() == std::vector<int>{1}; }));
    answer(lastAudioRequestId(), 0);
    EXPECT_TRUE(presenter->getMicrophoneSwitch());
    EXPECT_TRUE(microphoneSwitch());
}

TEST_F(PresenterMicrophoneTest, TheGuideIsOfferedOnceAndOnlyWithAMicrophone) {
    NiceView first;
    NiceView second;
    presenter->addControlView(&first);
    presenter->addControlView(&second);
    // With two views registered, only the one registered first is offered the guide.
    EXPECT_CALL(second, showMicrophoneGuide()).Times(0);

    endpoints.remove("mic-1");
    EXPECT_CALL(first, showMicrophoneGuide()).Times(0);
    // A start without a microphone must not use up the single offer, which the next start still
    // has to make.
    presenter->initMicrophone(true);
    ::testing::Mock::VerifyAndClearExpectations(&first);

    endpoints.add("mic-1", u"USB Microphone");
    EXPECT_CALL(first, showMicrophoneGuide()).Times(1);
    EXPECT_CALL(first, setMicrophoneState(1)).Times(AnyNumber());
    presenter->initMicrophone(true);
    // The second start with the microphone present must stay silent, or the guide would be shown
    // twice.
    presenter->initMicrophone(true);
    ::testing::Mock::VerifyAndClearExpectations(&first);
    presenter->deleteControlView(&first, nullptr);
    presenter->deleteControlView(&second, nullptr);
}

TEST_F(PresenterMicrophoneTest, AMicrophonePluggedInReachesTheViewsOnTheGuiThread) {
    presenter->initMicrophone(false);
    NiceView view;
    presenter->addControlView(&view);
    // Two is mic-1 from SetUp plus mic-2. The number of notices is left open, but at least one
    // must carry the new count.
    EXPECT_CALL(view, setMicrophoneState(2)).Times(::testing::AtLeast(1));
    endpoints.add("mic-2", u"Headset");
    // Runs what the endpoint change posted to this thread; without it the view would not have been
    // told yet.
    drain();
    ::testing::Mock::VerifyAndClearExpectations(&view);
    // After the presenter is gone, a change posts nothing that could reach it.
    presenter.reset();
    endpoints.add("mic-3", u"Webcam");
    // A task left behind by the last change would run here, against a presenter that no longer
    // exists.
    drain();
}

} // namespace
} // namespace quillon::test
