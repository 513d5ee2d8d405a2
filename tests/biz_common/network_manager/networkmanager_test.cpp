/*
 * Drives NetworkManager against a fake network list and, in the live test, against real routes in
 * a private kernel namespace. The manager takes its list from a factory, subscribes in Start and
 * fills a cache; later notices update that cache and may raise needCheckNetworkSpeedEvent, which
 * the tests count. A raised notice does not change the fake list, so a test sets the new state
 * first and raises the notice after it. The last tests cover the GUID text, the internet bits and
 * the reference counts of the event sinks.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <Poco/Delegate.h>
#include <gtest/gtest.h>

#include "biz_common/network_manager/networkmanager.h"
#include "support/fake_network_list.h"
#include "support/log_capture.h"
#include "support/namespace_route_steps.h"
#include "support/network_namespace.h"

using network::NetworkInfo;
using network::NetworkManager;
using quillon::test::FakeNetworkList;

namespace {

constexpr int32_t kLocal = platform::kConnectivityIpv4Subnet;
// Differs from kLocal only by the internet bit, so moving a network between the two flips its
// internet flag and nothing else.
constexpr int32_t kOnline = platform::kConnectivityIpv4Subnet | platform::kConnectivityIpv4Internet;

// Puts two online networks in the list but leaves the manager unstarted, so each test decides when
// the subscription and the first cache fill happen.
class NetworkManagerTest : public ::testing::Test {
protected:
    NetworkManagerTest() {
        wifi = FakeNetworkList::network(1, u"wlan0", kOnline);
        wired = FakeNetworkList::network(2, u"eth0", kOnline);
        list->set(wifi);
        list->set(wired);
        manager.needCheckNetworkSpeedEvent += Poco::delegate(this, &NetworkManagerTest::onNeedCheck);
    }
    ~NetworkManagerTest() override {
        // The destructor body runs before the members go, so the delegate is detached while the
        // manager and the counter both still exist.
        manager.needCheckNetworkSpeedEvent -= Poco::delegate(this, &NetworkManagerTest::onNeedCheck);
    }
    void onNeedCheck() { ++needChecks; }

    NetworkInfo cached(const platform::NetworkProperties &n) {
        NetworkInfo info;
        // A missing entry fails the test without ending it, and the caller then compares a default
        // NetworkInfo.
        EXPECT_TRUE(manager.GetCacheNetworkInfo(NetworkManager::GuidToString(n.id), info));
        return info;
    }
    bool isCached(const platform::Guid &id) {
        NetworkInfo info;
        return manager.GetCacheNetworkInfo(NetworkManager::GuidToString(id), info);
    }

    // Must stay above manager: members are built in declaration order and destroyed in reverse, so
    // the list that the factory reads through this outlives the manager.
    std::shared_ptr<FakeNetworkList> list = std::make_shared<FakeNetworkList>();
    NetworkManager manager{[this] { return list; }};
    platform::NetworkProperties wifi, wired;
    std::atomic<int> needChecks{0};
};

} // namespace

TEST_F(NetworkManagerTest, StartSubscribesOnceAndFillsTheCacheStopUndoesIt) {
    quillon::test::LogCapture log;
    // Stopping a manager that was never started has to be harmless and leave just a log line.
    manager.Stop();
    EXPECT_TRUE(log.has("info", "NetworkManager already stop"));

    ASSERT_TRUE(manager.Start());
    EXPECT_EQ(list->subscriptions(), 2);
    EXPECT_EQ(cached(wifi).network_name, "wlan0");
    EXPECT_EQ(cached(wifi).network_desc, "wlan0");
    EXPECT_EQ(cached(wifi).connectivity, kOnline);
    EXPECT_TRUE(cached(wired).is_internet_connected);
    // The log shows a set flag as 65535, not as 1, and the test pins that text.
    EXPECT_TRUE(log.has("info", "network, is_internet_connected: 65535"));

    EXPECT_TRUE(manager.Start());
    EXPECT_TRUE(log.has("info", "NetworkManager already start"));
    // A second round of subscriptions would raise this above 2.
    EXPECT_EQ(list->advises(), 2);

    manager.Stop();
    EXPECT_EQ(list->subscriptions(), 0);
    EXPECT_FALSE(isCached(wifi.id));
}

TEST_F(NetworkManagerTest, AFailedStartIsLoggedAndALaterStartSucceeds) {
    quillon::test::LogCapture log;
    list->failAdvise = platform::E_FAIL;
    EXPECT_FALSE(manager.Start());
    // The number is E_FAIL, 0x80004005, printed as a signed 32-bit value.
    EXPECT_TRUE(log.has("error", "Subscribe to network connection connectivity events fail, result:-2147467259"));
    list->failAdvise = platform::S_OK;
    EXPECT_TRUE(manager.Start());
    // Exactly two again: a subscription left over from the failed start would make it more.
    EXPECT_EQ(list->subscriptions(), 2);

    // A factory that returns a null list must make Start fail with a log line.
    NetworkManager noList([] { return std::shared_ptr<platform::NetworkList>(); });
    EXPECT_FALSE(noList.Start());
    EXPECT_TRUE(log.has("error", "Get a NetworkListManager instance fail, result:"));
}

TEST_F(NetworkManagerTest, AnInternetFlagChangeAsksForACheckOnlyWhileTheMachineIsOnline) {
    struct Case {
        const char *name;
        int32_t newConnectivity;
        std::optional<bool> machineOnline;
        int needChecks;
    };
    // A check needs both a changed internet flag and a machine that is still online. In the first
    // row wlan0 loses its flag while eth0 stays online, which gives one check. The second row
    // forces the machine offline, and the third changes connectivity without touching the flag, so
    // both give none.
    const Case cases[] = {
        {"flag lost, another network still online", kLocal, std::nullopt, 1},
        {"flag lost, machine offline", kLocal, false, 0},
        {"flag unchanged, connectivity changed", kOnline | platform::kConnectivityIpv6Subnet, std::nullopt, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The previous row left wlan0 changed; it is put back before Start so that the cache
        // begins with the flag set.
        list->set(wifi);
        list->setMachineInternet(c.machineOnline);
        ASSERT_TRUE(manager.Start());
        // Cleared after Start, so only the change raised below is counted.
        needChecks = 0;
        list->set(FakeNetworkList::network(1, u"wlan0", c.newConnectivity));
        list->raiseConnectivityChanged(wifi.id, c.newConnectivity);
        EXPECT_EQ(needChecks, c.needChecks);
        EXPECT_EQ(cached(wifi).connectivity, c.newConnectivity);
        manager.Stop();
    }
}

TEST_F(NetworkManagerTest, ChangesOfUnknownNetworksAreLoggedAndNotCached) {
    ASSERT_TRUE(manager.Start());
    quillon::test::LogCapture log;
    const auto stranger = FakeNetworkList::network(7, u"tun0", kOnline);
    list->set(stranger); // known to the list, never announced
    list->raiseConnectivityChanged(stranger.id, kLocal);
    EXPECT_TRUE(
        log.has("info", "GetCacheNetworkInfo not found network_id: " + NetworkManager::GuidToString(stranger.id)));
    EXPECT_FALSE(isCached(stranger.id));

    // Unlike the stranger, this network was never put in the list, so the message names the other
    // lookup.
    const auto gone = FakeNetworkList::network(8, u"ppp0", kOnline);
    list->raiseConnectivityChanged(gone.id, kLocal);
    EXPECT_TRUE(log.has("info", "GetNetworkInfo not found network_id: " + NetworkManager::GuidToString(gone.id)));
    EXPECT_EQ(needChecks, 0);
}

TEST_F(NetworkManagerTest, AddedAndDeletedNetworksKeepTheCache) {
    ASSERT_TRUE(manager.Start());
    const auto usb = FakeNetworkList::network(3, u"usb0", kLocal);
    list->set(usb);
    list->raiseAdded(usb.id);
    EXPECT_EQ(cached(usb).network_name, "usb0");
    list->raiseDeleted(wired.id);
    EXPECT_FALSE(isCached(wired.id));
    EXPECT_TRUE(isCached(wifi.id));
    // An added network the list no longer knows is not cached.
    list->raiseAdded(FakeNetworkList::network(9, u"gone", 0).id);
    EXPECT_FALSE(isCached(FakeNetworkList::network(9, u"gone", 0).id));
    // Even deleting eth0, which was online, asks for no speed check.
    EXPECT_EQ(needChecks, 0);
}

TEST_F(NetworkManagerTest, ConnectionAndPropertyChangesAreOnlyLogged) {
    ASSERT_TRUE(manager.Start());
    quillon::test::LogCapture log;
    list->raiseConnectionConnectivityChanged(wifi.id, kLocal);
    list->raisePropertyChanged(wifi.id, platform::kNetworkPropertyConnection);
    EXPECT_TRUE(log.has("info", "NetworkConnectionConnectivityChanged, connection_id:" +
                                    NetworkManager::GuidToString(wifi.id) + " , new_connectivity:16"));
    EXPECT_TRUE(log.has("info", "OnNetworkPropertyChanged, network_id: " + NetworkManager::GuidToString(wifi.id) +
                                    ", flags:1"));
    // The notice carried kLocal, yet the cache still holds kOnline: a change reported for a
    // connection does not touch the entry of the network.
    EXPECT_EQ(cached(wifi).connectivity, kOnline);
    EXPECT_EQ(needChecks, 0);
}

namespace {

struct SpeedCheckCounter {
    void onNeedCheck() { ++count; }
    // Atomic because the test polls the count while the manager may be raising the event from
    // another thread.
    std::atomic<int> count{0};
};

// Waits, with a deadline far above what the list needs, until `done` holds.
template <typename F> bool waitUntil(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace

// Applies route changes one step at a time, waits until all three interfaces show the expected
// internet bits, then compares the number of speed checks. The expected total accumulates and is
// never reset, so a surplus check that arrives late is still caught by a later step or by the
// final wait. Where the namespace cannot be entered the test is skipped, not failed.
TEST(NetworkManagerLiveTest, SpeedChecksAreAskedWhereTheKernelsRoutesChangeANetworksInternetFlag) {
    using quillon::test::RouteStep;
    quillon::test::PrivateNetworkNamespace ns;
    if (!ns.entered()) {
        GTEST_SKIP() << ns.why();
    }
    ASSERT_TRUE(ns.run(quillon::test::kRouteSetup)) << ns.lastOutput();
    // The list of this thread's machine: the namespace's.
    NetworkManager manager;
    SpeedCheckCounter checks;
    manager.needCheckNetworkSpeedEvent += Poco::delegate(&checks, &SpeedCheckCounter::onNeedCheck);
    ASSERT_TRUE(manager.Start());

    // Returns only the internet bits, or -1 for an interface that is not cached, which keeps a
    // missing network apart from a cached one without internet, whose value is 0. Each call also
    // checks that the flag agrees with the connectivity.
    auto internetOf = [&](const char *interface) {
        NetworkInfo info;
        if (!manager.GetCacheNetworkInfo(NetworkManager::GuidToString(platform::networkIdForInterface(interface)),
                                         info)) {
            return -1;
        }
        EXPECT_EQ(info.is_internet_connected, NetworkManager::IsInternetConnectivity(info.connectivity));
        return info.connectivity & (quillon::test::kInternet4 | quillon::test::kInternet6);
    };
    // The start state goes first, so the setup is judged by the same checks as every later step.
    std::vector<RouteStep> steps{quillon::test::kRouteStart};
    for (const RouteStep &step : quillon::test::routeSteps()) {
        steps.push_back(step);
    }
    int due = 0;
    for (const RouteStep &step : steps) {
        SCOPED_TRACE(step.name);
        // A step with empty command text runs nothing and only has its state checked.
        if (*step.commands) {
            ASSERT_TRUE(ns.run(step.commands)) << ns.lastOutput();
        }
        ASSERT_TRUE(waitUntil([&] {
            return internetOf(quillon::test::kWiredInterface) == step.wired &&
                   internetOf(quillon::test::kWifiInterface) == step.wifi &&
                   internetOf(quillon::test::kVpnInterface) == step.vpn;
        })) << "wired "
            << internetOf(quillon::test::kWiredInterface) << ", Wi-Fi " << internetOf(quillon::test::kWifiInterface)
            << ", VPN " << internetOf(quillon::test::kVpnInterface);
        due += step.speedChecks;
        // The wait shows that no check is missing, and the equality after it that none is surplus.
        EXPECT_TRUE(waitUntil([&] { return checks.count.load() >= due; }));
        EXPECT_EQ(checks.count.load(), due);
    }
    // The list asks the kernel again a second after the last change: nothing
    // more is owed then.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(checks.count.load(), due);
    // The counter was declared after the manager and is destroyed before it, so the manager is
    // stopped and the delegate detached while both exist.
    manager.Stop();
    manager.needCheckNetworkSpeedEvent -= Poco::delegate(&checks, &SpeedCheckCounter::onNeedCheck);
}

TEST(NetworkManagerHelpersTest, GuidTextAndInternetBits) {
    platform::Guid id{0x0A1B2C3D, 0x4E5F, 0x0607, {0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7}};
    // Fields print as upper-case hex at full width, so 0x0607 keeps its leading zero; the eight
    // trailing bytes follow in order, split two and six.
    EXPECT_EQ(NetworkManager::GuidToString(id), "{0A1B2C3D-4E5F-0607-8091-A2B3C4D5E6F7}");
    // Subnet bits do not count as internet even when combined, while the IPv4 bit 0x40 or the IPv6
    // bit 0x400 suffices alone.
    EXPECT_FALSE(NetworkManager::IsInternetConnectivity(0x10 | 0x100));
    EXPECT_TRUE(NetworkManager::IsInternetConnectivity(0x40));
    EXPECT_TRUE(NetworkManager::IsInternetConnectivity(0x400));
}

TEST(NetworkSinkTest, QueryInterfaceAnswersItsOwnInterfaceAndIUnknownOnly) {
    // Both sinks start with one reference and are given up through Release, not delete, so every
    // reference taken below must be returned.
    auto *events = new network::NetWorkEventListener(nullptr);
    auto *connection = new network::NetWorkConnectionEventListener({});
    const platform::Iid other{0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
    struct Case {
        platform::IUnknown *sink;
        platform::Iid iid;
        platform::HRESULT hr;
    };
    const Case cases[] = {
        {events, platform::IID_INetworkEvents, platform::S_OK},
        {events, platform::IID_IUnknown, platform::S_OK},
        {events, platform::IID_INetworkConnectionEvents, platform::E_NOINTERFACE},
        {events, other, platform::E_NOINTERFACE},
        {connection, platform::IID_INetworkConnectionEvents, platform::S_OK},
        {connection, platform::IID_IUnknown, platform::S_OK},
        {connection, platform::IID_INetworkEvents, platform::E_NOINTERFACE},
    };
    for (const Case &c : cases) {
        // Starts as a non-null dummy, so a refused query is seen to clear the pointer.
        void *out = reinterpret_cast<void *>(0x1);
        EXPECT_EQ(c.sink->QueryInterface(c.iid, &out), c.hr);
        if (c.hr == platform::S_OK) {
            EXPECT_NE(out, nullptr);
            EXPECT_EQ(c.sink->Release(), 1u); // the reference QueryInterface added
        } else {
            EXPECT_EQ(out, nullptr);
        }
    }
    // Without a callback the notices are accepted and do nothing.
    EXPECT_EQ(events->NetworkAdded(platform::Guid{}), platform::S_OK);
    EXPECT_EQ(connection->NetworkConnectionConnectivityChanged(platform::Guid{}, 0), platform::S_OK);
    // AddRef and Release return the new count, here 2, 1 and 0; after the 0 the sink must not be
    // used again.
    EXPECT_EQ(events->AddRef(), 2u);
    EXPECT_EQ(events->Release(), 1u);
    EXPECT_EQ(events->Release(), 0u);
    EXPECT_EQ(connection->Release(), 0u);
}
