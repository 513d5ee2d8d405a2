#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "audio_world.h"
#include "halcydsdk/boundary.h"
#include "halcydsdk/defaults.h"
#include "halcydsdk/endpoints.h"
#include "halcydsdk/manager.h"
#include "halcydsdk/sim/audio.h"
#include "halcydsdk/sim/hardware.h"
#include "unreachable_hardware.h"

namespace halcyd::test {
namespace {

class Defaults : public AudioWorld {
protected:
    void SetUp() override {
        AudioWorld::SetUp();
        addVirtualDevice();
        config_["endpoints"].push_back(endpoint(kSpkOther, 0, "Headphones (Other)"));
    }
    void start() {
        applyConfig();
        ASSERT_TRUE(m_.discoverEndpoints());
    }
    std::u16string def(int flow, int role) { return sim::defaultEndpoint(flow, role); }
    VirtualAudioManager m_;
};

TEST_F(Defaults, SetSavesAndSwitchesSecondSetKeepsTheRecord) {
    start();
    EXPECT_FALSE(m_.isVirtualEndpointDefault(0));
    ASSERT_TRUE(m_.setVirtualSpeakerDefault());
    for (int role = 0; role < 3; ++role) {
        EXPECT_EQ(def(0, role), u(kSpkVirtual));
    }
    EXPECT_TRUE(m_.isVirtualEndpointDefault(0));
    EXPECT_EQ(m_.savedDefaults(0).ids[0], u(kSpkReal));
    sim::setDefaultEndpoint(0, 2, u(kSpkOther));
    EXPECT_TRUE(m_.setVirtualSpeakerDefault()); // already default for console and multimedia
    EXPECT_EQ(m_.savedDefaults(0).ids[2], u(kSpkReal));
    EXPECT_EQ(def(0, 2), u(kSpkOther));
}

TEST_F(Defaults, OneActiveEndpointChangesNothing) {
    config_["endpoints"] = {endpoint(kMicVirtual, 1, "Microphone (Halcyd Virtual Audio Device)", kHwid),
                            endpoint(kSpkVirtual, 0, "Speakers (Halcyd Virtual Audio Device)", kHwid),
                            endpoint(kMicReal, 1, "Microphone (Real Audio)")};
    start();
    EXPECT_TRUE(m_.setVirtualSpeakerDefault());
    EXPECT_EQ(def(0, 0), u(kSpkReal)); // unchanged
    EXPECT_TRUE(m_.savedDefaults(0).ids[0].empty());
}

TEST_F(Defaults, CommunicationsOnlyDefaultIsNotDefault) {
    start();
    sim::setDefaultEndpoint(0, 2, u(kSpkVirtual));
    EXPECT_FALSE(m_.isVirtualEndpointDefault(0));
    ASSERT_TRUE(m_.setVirtualSpeakerDefault());
    auto saved = m_.savedDefaults(0);
    EXPECT_EQ(saved.ids[0], u(kSpkReal));
    EXPECT_EQ(saved.ids[2], u(kSpkVirtual));
    EXPECT_EQ(def(0, 1), u(kSpkVirtual));
}

TEST_F(Defaults, RestorePerRole) {
    start();
    sim::setDefaultEndpoint(0, 2, u(kSpkOther));
    ASSERT_TRUE(m_.setVirtualSpeakerDefault());
    ASSERT_TRUE(m_.restoreSpeakerDefault());
    EXPECT_EQ(def(0, 0), u(kSpkReal));
    EXPECT_EQ(def(0, 1), u(kSpkReal));
    EXPECT_EQ(def(0, 2), u(kSpkOther));
    EXPECT_TRUE(m_.savedDefaults(0).ids[0].empty());
}

TEST_F(Defaults, RestoreAfterEverySavedDeviceWentAwayLogsForgetsAndChoosesNoOther) {
    start();
    ASSERT_TRUE(m_.setVirtualSpeakerDefault());
    sim::removeEndpoint(u(kSpkReal));
    clearCaptured();
    EXPECT_FALSE(m_.restoreSpeakerDefault()) << "the user's speaker is not the default again";
    EXPECT_TRUE(anyLineContains(kSpkReal + " (present=false,state=0x0,hr=0x80070490)", Info));
    for (int role = 0; role < 3; ++role) {
        EXPECT_EQ(def(0, role), u(kSpkVirtual)) << "no other endpoint is chosen";
    }
    EXPECT_TRUE(m_.savedDefaults(0).ids[0].empty());
}

// A restore is a success only when every saved role took its endpoint again.
// A role the audio system refused or did not take keeps the record for a
// restore that can happen; a role whose endpoint went away cannot be put back
// by any, and is forgotten.
TEST_F(Defaults, RestoreInWhichARoleFailedIsNoSuccess) {
    constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005u);
    constexpr HRESULT kNotReady = static_cast<HRESULT>(0x80070015u);
    struct Case {
        const char *name;
        std::string failing; // the saved endpoint whose switch fails
        HRESULT hr;
        bool restored;
        bool recordKept;
        bool laterRestoreTakes; // once the switch is taken again
    };
    for (const Case &c : {Case{"every role taken", "", S_OK, true, false, false},
                          Case{"refused", kSpkReal, kAccessDenied, false, true, true},
                          Case{"not ready", kSpkReal, kNotReady, false, true, true},
                          Case{"one role refused", kSpkOther, kAccessDenied, false, true, true},
                          Case{"one role's endpoint is gone", kSpkOther, E_NOTFOUND, false, false, false}}) {
        SCOPED_TRACE(c.name);
        start();
        sim::setDefaultEndpoint(0, 2, u(kSpkOther)); // communications has an endpoint of its own
        ASSERT_TRUE(m_.setVirtualSpeakerDefault());
        if (!c.failing.empty()) {
            sim::failSetDefault(u(c.failing), c.hr);
        }
        EXPECT_EQ(m_.restoreSpeakerDefault(), c.restored);
        EXPECT_EQ(!m_.savedDefaults(0).ids[0].empty(), c.recordKept);
        if (c.laterRestoreTakes) {
            sim::failSetDefault(u(c.failing), S_OK);
            EXPECT_TRUE(m_.restoreSpeakerDefault()) << "the restore that can happen afterwards";
            EXPECT_EQ(def(0, 0), u(kSpkReal));
            EXPECT_EQ(def(0, 2), u(kSpkOther));
        }
    }
}

// After a restore in which the audio system refused a role, what was saved
// stays, and the next restore puts back every role still on the virtual
// speaker, whatever the others show; a role the user gave another endpoint
// meanwhile keeps it. Once nothing is refused, a restore settles every case.
TEST_F(Defaults, RestoreAfterARefusedRolePutsBackTheRolesStillOnTheVirtualEndpoint) {
    constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005u);
    const std::string v = kSpkVirtual, real = kSpkReal, other = kSpkOther;
    auto nothing = [] {};
    struct Case {
        const char *name;
        std::function<void()> beforeFirst;
        std::vector<std::string> refused; // the saved endpoints whose switch is refused
        bool firstRestores;
        std::function<void()> meanwhile;
        bool refusedAtNext; // the refusals still hold at the next restore
        bool nextRestores;
        std::vector<std::string> afterNext; // console, multimedia, communications
        std::vector<std::string> settled;
    };
    const Case cases[] = {
        {"every role restored", nothing, {}, true, nothing, false, true, {real, real, other}, {real, real, other}},
        {"one role refused, then taken",
         nothing,
         {other},
         false,
         nothing,
         false,
         true,
         {real, real, other},
         {real, real, other}},
        {"one role refused twice", nothing, {other}, false, nothing, true, false, {real, real, v}, {real, real, other}},
        {"one role refused, then the user picked another device for it",
         nothing,
         {other},
         false,
         [this] { sim::setDefaultEndpoint(0, 2, u(kSpkReal)); },
         true, // not asked again: the refusal does not matter
         true,
         {real, real, real},
         {real, real, real}},
        {"every role refused, then taken",
         nothing,
         {real, other},
         false,
         nothing,
         false,
         true,
         {real, real, other},
         {real, real, other}},
        {"every role refused, then the user picked another device for one",
         nothing,
         {real, other},
         false,
         [this] { sim::setDefaultEndpoint(0, 0, u(kSpkOther)); },
         false,
         true,
         {other, real, other},
         {other, real, other}},
        {"one role refused, then the virtual speaker made default again",
         nothing,
         {other},
         false,
         [this] {
             sim::setDefaultEndpoint(0, 0, u(kSpkVirtual));
             sim::setDefaultEndpoint(0, 1, u(kSpkVirtual));
         },
         false,
         true,
         {real, real, other},
         {real, real, other}},
        {"one role refused, then switched to the virtual speaker again",
         nothing,
         {other},
         false,
         [this] { ASSERT_TRUE(m_.setVirtualSpeakerDefault()); },
         false,
         true,
         {real, real, other},
         {real, real, other}},
        {"one role refused, then its device went away",
         nothing,
         {other},
         false,
         [this] { sim::removeEndpoint(u(kSpkOther)); },
         false,
         false, // the user's device for it is not the default again
         {real, real, v},
         {real, real, v}},
        {"a saved device gone and another role refused",
         [this] { sim::removeEndpoint(u(kSpkReal)); },
         {other},
         false,
         nothing,
         false,
         true,
         {v, v, other},
         {other, other, other}}, // nothing saved while the virtual speaker is default: another is chosen
        {"one role refused, then what was saved lost with the data path",
         nothing,
         {other},
         false,
         [this] {
             m_.closeChannel();
             ASSERT_TRUE(m_.discoverEndpoints());
         },
         false,
         true, // nothing known to put back
         {real, real, v},
         {real, real, v}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start();
        sim::setDefaultEndpoint(0, 2, u(kSpkOther)); // communications has an endpoint of its own
        ASSERT_TRUE(m_.setVirtualSpeakerDefault());
        c.beforeFirst();
        for (const std::string &id : c.refused) {
            sim::failSetDefault(u(id), kAccessDenied);
        }
        EXPECT_EQ(m_.restoreSpeakerDefault(), c.firstRestores);
        const SavedDefaultEndpoints kept = m_.savedDefaults(0);
        EXPECT_EQ(!kept.ids[0].empty() || !kept.ids[2].empty(), !c.firstRestores) << "kept for another restore";
        c.meanwhile();
        if (!c.refusedAtNext) {
            for (const std::string &id : c.refused) {
                sim::failSetDefault(u(id), S_OK);
            }
        }
        EXPECT_EQ(m_.restoreSpeakerDefault(), c.nextRestores);
        for (int role = 0; role < 3; ++role) {
            EXPECT_EQ(def(0, role), u(c.afterNext[role])) << "role " << role;
        }
        for (const std::string &id : c.refused) {
            sim::failSetDefault(u(id), S_OK);
        }
        EXPECT_TRUE(m_.restoreSpeakerDefault()) << "nothing refused";
        for (int role = 0; role < 3; ++role) {
            EXPECT_EQ(def(0, role), u(c.settled[role])) << "settled, role " << role;
        }
        EXPECT_TRUE(m_.savedDefaults(0).ids[2].empty()) << "nothing left to restore";
        m_.closeChannel();
    }
}

// Audio hardware that a forked child cannot reach: it mirrored what its
// parent knew (the virtual endpoints are the defaults), and counts what it
// was asked to change.
class InheritedHardware : public UnreachableHardware {
public:
    explicit InheritedHardware(bool parentLives) : parentLives_(parentLives) {}
    bool defaults(std::u16string (&out)[2]) override {
        out[0] = sim::utf8ToUtf16(kSpkVirtual);
        out[1] = sim::utf8ToUtf16(kMicVirtual);
        return parentLives_;
    }
    HRESULT setDefaultEndpoint(std::int32_t, const std::u16string &) override {
        ++switches;
        return E_FAIL;
    }
    bool reachableFromThisProcess() const override { return false; }
    bool inheritedStillHolds() const override { return parentLives_; }
    int switches = 0;

private:
    bool parentLives_;
};

// In a process that cannot reach the audio system, a question is answered
// with what it inherited while the process it came from lives, and as with no
// audio system after that; a switch or a restore fails without asking, and
// keeps what was saved.
TEST_F(Defaults, ProcessThatCannotReachTheAudioSystemChangesNothingAndAnswersWithWhatItInherited) {
    for (const bool parentLives : {true, false}) {
        SCOPED_TRACE(parentLives ? "the parent lives" : "the parent ended");
        start();
        ASSERT_TRUE(m_.setVirtualSpeakerDefault());
        InheritedHardware inherited(parentLives);
        sim::useAudioHardware(&inherited);
        clearCaptured();
        EXPECT_EQ(m_.isVirtualEndpointDefault(0), parentLives);
        EXPECT_EQ(m_.isVirtualEndpointDefault(1), parentLives);
        EXPECT_FALSE(m_.setVirtualSpeakerDefault());
        EXPECT_FALSE(m_.setVirtualMicrophoneDefault());
        EXPECT_FALSE(m_.restoreSpeakerDefault());
        EXPECT_FALSE(m_.restoreMicrophoneDefault());
        EXPECT_EQ(inherited.switches, 0);
        EXPECT_TRUE(anyLineContains("cannot be reached from this process", Error));
        sim::useAudioHardware(nullptr);
        EXPECT_EQ(m_.savedDefaults(0).ids[0], u(kSpkReal)) << "kept";
    }
}

TEST_F(Defaults, EndpointWithoutServiceNameIsNotSavedAsDefault) {
    config_["endpoints"].push_back(endpoint(kSpkOther + "-bare", 0, "Bare (Other)"));
    config_["endpoints"].back()["properties"].erase("serviceName");
    config_["defaults"]["render"] = {kSpkOther + "-bare", kSpkOther + "-bare", kSpkOther + "-bare"};
    start();
    std::u16string id;
    EXPECT_FALSE(getDefaultEndpointId(0, 0, id));
    SavedDefaultEndpoints saved;
    EXPECT_FALSE(saveDefaultEndpoints(0, saved));
    EXPECT_TRUE(saved.ids[0].empty());
}

TEST_F(Defaults, RestoreWithNothingSavedSwitchesAway) {
    start();
    for (int role = 0; role < 3; ++role) {
        sim::setDefaultEndpoint(1, role, u(kMicVirtual));
    }
    EXPECT_TRUE(m_.restoreMicrophoneDefault());
    EXPECT_EQ(def(1, 0), u(kMicReal));
    EXPECT_EQ(def(1, 2), u(kMicReal));
}

TEST_F(Defaults, AnotherDefaultMeanwhileDropsTheRecord) {
    start();
    ASSERT_TRUE(m_.setVirtualMicrophoneDefault());
    sim::setDefaultEndpoint(1, 0, u(kMicReal));
    EXPECT_TRUE(m_.restoreMicrophoneDefault());
    EXPECT_TRUE(m_.savedDefaults(1).ids[0].empty());
    EXPECT_EQ(def(1, 0), u(kMicReal));
    EXPECT_EQ(def(1, 1), u(kMicVirtual)); // left alone
}

// Nothing can be listed: no switch and no restore happens, both say so, and
// what was saved stays for the restore that can happen afterwards.
TEST_F(Defaults, UnreachableAudioSystemSwitchesAndRestoresNothingAndKeepsTheRecord) {
    start();
    ASSERT_TRUE(m_.setVirtualSpeakerDefault());
    UnreachableHardware away;
    sim::useAudioHardware(&away);
    clearCaptured();
    EXPECT_FALSE(m_.restoreSpeakerDefault());
    EXPECT_FALSE(m_.setVirtualMicrophoneDefault());
    EXPECT_TRUE(anyLineContains("nothing restored", Error));
    sim::useAudioHardware(nullptr);
    EXPECT_EQ(m_.savedDefaults(0).ids[0], u(kSpkReal));

    applyConfig(); // the audio system is back, the virtual speaker still the default
    for (int role = 0; role < 3; ++role) {
        sim::setDefaultEndpoint(0, role, u(kSpkVirtual));
    }
    EXPECT_TRUE(m_.restoreSpeakerDefault());
    EXPECT_EQ(def(0, 0), u(kSpkReal));
    EXPECT_EQ(def(0, 1), u(kSpkReal));
}

TEST_F(Defaults, IncompleteIdentityRefusesEveryOperation) {
    applyConfig();
    EXPECT_FALSE(m_.setVirtualSpeakerDefault());
    EXPECT_FALSE(m_.restoreMicrophoneDefault());
    EXPECT_FALSE(m_.isVirtualEndpointDefault(1));
}

TEST_F(Defaults, DescribeSavedEndpoint) {
    start();
    EXPECT_EQ(describeSavedEndpoint(u"", S_OK), u"<absent,skipped>");
    EXPECT_EQ(describeSavedEndpoint(u(kSpkReal), S_OK), u(kSpkReal + " (present=true,state=0x1,hr=0x0)"));
    EXPECT_EQ(describeSavedEndpoint(u"{gone}", E_NOTFOUND), u"{gone} (present=false,state=0x0,hr=0x80070490)");
}

TEST_F(Defaults, SlotsReachTheManager) {
    start();
    VirtualAudioManager &shared = VirtualAudioManager::instance();
    shared.storeEndpointIds(m_.endpointIdentity());
    EXPECT_FALSE(boundary::isVirtualMicrophoneDefault());
    EXPECT_TRUE(boundary::setVirtualMicrophoneDefault());
    EXPECT_TRUE(boundary::isVirtualMicrophoneDefault());
    EXPECT_TRUE(boundary::setVirtualSpeakerDefault());
    EXPECT_TRUE(boundary::restoreMicrophoneDefault());
    EXPECT_TRUE(boundary::restoreSpeakerDefault());
    EXPECT_FALSE(boundary::isVirtualSpeakerDefault());
    EXPECT_EQ(def(1, 0), u(kMicReal));
    shared.clearEndpoints();
}

} // namespace
} // namespace halcyd::test
