/*
 * Checks how audio endpoints are listed, how the virtual pair is told from real devices, and how
 * the manager stores what discovery found. Each test shapes the machine through config_ and calls
 * applyConfig() before the first lookup, so edits to the JSON must come before that call. Flow 0
 * means render (speakers) and flow 1 capture (microphones) throughout.
 */
#include <gtest/gtest.h>

#include "audio_world.h"
#include "halcydsdk/endpoints.h"
#include "halcydsdk/manager.h"
#include "halcydsdk/sim/audio.h"

namespace halcyd::test {
namespace {

TEST_F(AudioWorld, DiscoveryFindsBothVirtualEndpoints) {
    addVirtualDevice();
    applyConfig();
    VirtualAudioManager m;
    ASSERT_TRUE(m.discoverEndpoints());
    auto id = m.endpointIdentity();
    EXPECT_EQ(id.microphoneEndpointId, u(kMicVirtual));
    EXPECT_EQ(id.speakerEndpointId, u(kSpkVirtual));
    EXPECT_EQ(id.microphoneFilterPath, u("\\\\?\\usb#" + kMicVirtual)); // cut at the first "\\?\"
    std::u16string path;
    EXPECT_TRUE(m.getEndpointFilterPath(1, path));
    EXPECT_EQ(path, id.microphoneFilterPath);
}

TEST_F(AudioWorld, IdentificationRule) {
    // With the virtual device added, entries 0 and 1 are the real speaker and microphone, 2 the
    // virtual microphone and 3 the virtual speaker.
    addVirtualDevice();
    // Matching id in other case: not the device. Empty matching id: the friendly name decides.
    config_["endpoints"][2]["properties"]["matchingDeviceId"] = "kvvirtualdevice\\halcyd";
    config_["endpoints"][3]["properties"]["matchingDeviceId"] = "";
    applyConfig();
    std::u16string name;
    ASSERT_TRUE(findVirtualDeviceName(name)); // the device node lookup ignores case
    std::u16string mic, spk;
    EXPECT_FALSE(findVirtualEndpointId(1, mic));
    EXPECT_TRUE(findVirtualEndpointId(0, spk));
    EXPECT_EQ(spk, u(kSpkVirtual));
    // A non-empty matching id decides alone: this one differs, so the fitting friendly name does
    // not count.
    EndpointInfo other;
    other.matchingDeviceId = u"USB\\VID_1";
    other.friendlyName = u"Speakers (Halcyd Virtual Audio Device)";
    EXPECT_FALSE(isVirtualEndpoint(other, name));
}

// Discovery is all or nothing: the virtual microphone is still there, but without its speaker none
// of the stored strings may be replaced.
TEST_F(AudioWorld, CaptureWithoutRenderLeavesTheIdentityUnchanged) {
    addVirtualDevice();
    config_["endpoints"].erase(3);
    applyConfig();
    VirtualAudioManager m;
    EndpointIdentity before{u"a", u"b", u"c", u"d"};
    m.storeEndpointIds(before);
    EXPECT_FALSE(m.discoverEndpoints());
    EXPECT_EQ(m.endpointIdentity().microphoneEndpointId, u"a");
    EXPECT_EQ(m.endpointIdentity().speakerFilterPath, u"d");
}

TEST_F(AudioWorld, ListingRefusesFlowTwoAndLongOrMissingProperties) {
    addVirtualDevice();
    config_["endpoints"][0]["properties"]["friendlyName"] = std::string(4096, 'x');
    config_["endpoints"][1]["properties"]["serviceName"] = nullptr; // removed
    applyConfig();
    // Starts with one marked entry, so a refused flow that cleared the list would show.
    std::vector<EndpointInfo> list(1);
    list[0].endpointId = u"untouched";
    EXPECT_FALSE(enumerateActiveEndpoints(2, list));
    EXPECT_EQ(list[0].endpointId, u"untouched");
    EXPECT_EQ(countActiveEndpoints(2), 0u);

    ASSERT_TRUE(enumerateActiveEndpoints(0, list));
    ASSERT_EQ(list.size(), 1u); // the real speaker's 4096-character name fails
    EXPECT_EQ(list[0].endpointId, u(kSpkVirtual));
    // Counting does not depend on readable properties: both render endpoints count here, though
    // the listing above kept only one.
    EXPECT_EQ(countActiveEndpoints(0), 2u);
    ASSERT_TRUE(enumerateActiveEndpoints(1, list));
    EXPECT_EQ(list.size(), 1u); // the real microphone lacks a property
    EXPECT_TRUE(anyLineContains("property 14 cannot be converted", Error));

    // An endpoint left out of the lists cannot be the default either.
    std::u16string id = u"kept";
    EXPECT_FALSE(getDefaultEndpointId(1, 0, id));
    EXPECT_EQ(id, u"kept");
}

TEST_F(AudioWorld, DefaultLookupWithoutDefault) {
    config_["defaults"]["capture"] = nlohmann::json::array();
    applyConfig();
    std::u16string id = u"kept";
    // Role 2 is the Communications role, as the log line below shows.
    EXPECT_FALSE(getDefaultEndpointId(1, 2, id));
    EXPECT_EQ(id, u"kept");
    EXPECT_TRUE(anyLineContains("no Communications default for capture", Debug));
}

TEST_F(AudioWorld, IdentityGettersNeedAllFourStrings) {
    applyConfig();
    VirtualAudioManager m;
    m.storeEndpointIds({u"mic", u"", u"spk", u"path"});
    std::u16string out = u"x";
    // One empty string among the four makes the whole identity unusable, and the getter clears its
    // output, where the failed default lookup above keeps it.
    EXPECT_FALSE(m.getEndpointId(0, out));
    EXPECT_TRUE(out.empty());
}

} // namespace
} // namespace halcyd::test
