// Refreshes that overlap, driven as a front end drives the presenter: the
// window asks twice (or asks and then changes the list), and the business
// API answers the later request first. The window must end with the later
// request's answer: an answer older than one already shown is dropped.
#include "presenter_fixture.h"
#include "xbase/string_conv.h"

namespace presenter_test {
namespace {

using ::testing::_;

std::string okData(const std::string &data) {
    return R"({"code":0,"msg":"ok","data":)" + data + "}";
}

std::string deviceGroups(const std::string &desktopIds) {
    std::string list;
    for (size_t start = 0; start < desktopIds.size();) {
        size_t end = desktopIds.find(',', start);
        end = end == std::string::npos ? desktopIds.size() : end;
        list += std::string(list.empty() ? "" : ",") + R"({"device_id":")" + desktopIds.substr(start, end - start) +
                R"(","participants_info":[]})";
        start = end + 1;
    }
    return okData(R"({"current_device_id":"me","mobile_devices":[],"desktop_devices":[)" + list +
                  R"(],"tv_devices":[]})");
}

std::string appList(const std::string &dappIds) {
    std::string list;
    for (char id : dappIds) {
        list += std::string(list.empty() ? "" : ",") + R"({"dapp_id":")" + id + R"("})";
    }
    return okData(R"({"device_app_list":[)" + list + "]}");
}

template <typename Devices> std::string ids(const Devices &devices) {
    std::string out;
    for (const auto &d : devices) {
        out += (out.empty() ? "" : ",") + d.deviceId;
    }
    return out;
}

std::string dapps(const QueryDeviceAppListResponse &r) {
    std::string out;
    for (const DeviceAppInfo &app : r.apps) {
        out += app.dappId;
    }
    return r.deviceId + ":" + out;
}

// What the window shows of each refreshed list, one line per notice.
void watchLists(MockMainView &view, std::vector<std::string> &shown) {
    auto put = [&shown](std::string line) { shown.push_back(std::move(line)); };
    ON_CALL(view, onAllDeviceList(_)).WillByDefault([put](const AllDevice &d) { put("all " + ids(d.desktopDevices)); });
    ON_CALL(view, onControlledDeviceList(_)).WillByDefault([put](const AllDevice &d) {
        put("controlled " + ids(d.desktopDevices));
    });
    ON_CALL(view, onDevicePinAppList(_, _)).WillByDefault([put](const QueryDeviceAppListResponse &r, bool) {
        put("pinned " + dapps(r));
    });
    ON_CALL(view, onDeviceAppList(_, _)).WillByDefault([put](const QueryDeviceAppListResponse &r, bool) {
        put("apps " + dapps(r));
    });
    ON_CALL(view, onDeviceAppListWithLimit(_)).WillByDefault([put](const QueryDeviceAppListResponse &r) {
        put("limited " + dapps(r));
    });
    ON_CALL(view, onCloudPcDeviceList(_)).WillByDefault([put](const OrvoGuest::CloudDeviceListResponse &l) {
        std::string out;
        for (const CloudDeviceData &d : l.devices) {
            out += (out.empty() ? "" : ",") + d.device.deviceId;
        }
        put("cloud pcs " + l.requestTag + " " + out);
    });
    ON_CALL(view, onCloudDeviceDataUpdated(_)).WillByDefault([put](const CloudDeviceData &d) {
        put("cloud pc " + d.device.deviceId + " " + xbase::toNarrowString(d.device.alias, xbase::kCodePageUtf8));
    });
    ON_CALL(view, onDeviceDetail(_)).WillByDefault([put](const DeviceInfoDetails &d) {
        put("detail " + d.deviceId + " " +
            (d.details.empty() ? std::string() : xbase::toNarrowString(d.details[0].second, xbase::kCodePageUtf8)));
    });
    ON_CALL(view, onIpInfo(_)).WillByDefault([put](const std::string &ip) { put("ip " + ip); });
    ON_CALL(view, onCloudDeviceCostInfo(_)).WillByDefault([put](const QueryCloudDeviceCostInfoResponse &r) {
        put("cost " + r.deviceId + " " + std::to_string(r.costInfo.usedPrice));
    });
    ON_CALL(view, onScheduleShutdownConfig(_)).WillByDefault([put](const QueryScheduleShutdownConfigResponse &r) {
        put("schedule " + r.deviceId + " " + std::to_string(r.code));
    });
}

// One request that refreshes a list, with the path it goes to.
struct Refresh {
    std::string path;
    std::function<void(MainPresenter &)> send;
    std::string body;
};

struct OrderCase {
    const char *name;
    Refresh older;
    Refresh newer;
    std::string newerShown; // the line the newer answer gives
    std::string olderShown; // the line the older answer gives when it comes in order
};

std::vector<OrderCase> orderCases() {
    using P = MainPresenter;
    auto allDevices = [](const char *list) {
        return Refresh{VrelApiPath::kDeviceGroupsOfMy, [](P &p) { p.queryAllDeviceList(); }, deviceGroups(list)};
    };
    auto controlled = [](const char *bound) {
        std::string list;
        for (char id : std::string(bound)) {
            list += std::string(list.empty() ? "" : ",") + R"({"device_id":")" + id + R"(","participants_info":[]})";
        }
        return Refresh{VrelApiPath::kDeviceList, [](P &p) { p.queryControlledDeviceList(); },
                       okData(R"({"current_device":{"device_id":"me","participants_info":[]},"my_binded_devices":[)" +
                              list + "]}")};
    };
    auto pinned = [](const char *apps) {
        // A refresh and an update of the pinned list share the one path.
        return Refresh{VrelApiPath::kAppPinOfDevice + "/dev", [](P &p) { p.queryDevicePinAppList("dev", false); },
                       appList(apps)};
    };
    auto pinUpdate = [](const char *apps) {
        return Refresh{VrelApiPath::kAppPinOfDevice + "/dev",
                       [](P &p) {
                           p.updateDevicePinAppList("dev", {PinAppId{"", "x"}, PinAppId{"", "y"}}, false);
                       },
                       appList(apps)};
    };
    auto apps = [](const char *list) {
        return Refresh{VrelApiPath::kAppListOfDevice, [](P &p) { p.queryDeviceAppList("dev", false); }, appList(list)};
    };
    auto limited = [](const char *list) {
        return Refresh{VrelApiPath::kAppListOfDevice, [](P &p) { p.queryDeviceAppListWithLimit("dev", 4); },
                       appList(list)};
    };
    auto cloudPcs = [](const char *list) {
        std::string devices;
        for (char id : std::string(list)) {
            devices +=
                std::string(devices.empty() ? "" : ",") + R"({"device_id":"c)" + id + R"(","participants_info":[]})";
        }
        return Refresh{VrelApiPath::kCloudPcList, [](P &p) { p.queryCloudPcDeviceList("tag", nullptr); },
                       okData(R"({"devices":[)" + devices + "]}")};
    };
    auto cloudPc = [](const char *alias) {
        return Refresh{
            apiPath(VrelApiPath::kCloudPcInfo, "pc"),
            [](P &p) {
                p.queryCloudDeviceInfo({"pc", false});
            },
            okData(R"({"device":{"device_id":"pc","alias":")" + std::string(alias) + R"(","participants_info":[]}})")};
    };
    auto detail = [](const char *value) {
        return Refresh{apiPath(VrelApiPath::kDeviceDetail, "dev"), [](P &p) { p.queryDeviceDetail(3, "dev"); },
                       okData(R"({"details":[["CPU",")" + std::string(value) + R"("]]})")};
    };
    auto ip = [](const char *address) {
        return Refresh{VrelApiPath::kEventIpInfo, [](P &p) { p.queryIpInfo(); },
                       okData(R"({"ip":")" + std::string(address) + R"("})")};
    };
    auto cost = [](int price) {
        return Refresh{apiPath(VrelApiPath::kCloudPcCostInfo, "pc"), [](P &p) { p.queryCloudDeviceCostInfo("pc"); },
                       okData(R"({"cpc_device_cost_info":{"used_price":)" + std::to_string(price) + "}}")};
    };
    auto schedule = [](int code) {
        return Refresh{apiPath(VrelApiPath::kCloudPcSessionScheduleQuery, "s1"),
                       [](P &p) {
                           ScheduleShutdownRequest query;
                           query.deviceId = "s1";
                           query.callerTag = 2;
                           p.queryCloudDeviceScheduleShutdownConfig(query);
                       },
                       R"({"code":)" + std::to_string(code) + R"(,"msg":"m"})"};
    };
    return {
        // Device b was unbound between the two refreshes.
        {"all devices", allDevices("a,b"), allDevices("a"), "all a", "all a,b"},
        {"controlled devices", controlled("ab"), controlled("a"), "controlled me,a", "controlled me,a,b"},
        {"pinned list", pinned("x"), pinned("xy"), "pinned dev:xy", "pinned dev:x"},
        // The pin the user just made, then the answer of a refresh sent before it.
        {"pinned list after a pin", pinned("x"), pinUpdate("xy"), "pinned dev:xy", "pinned dev:x"},
        {"application list", apps("p"), apps("pq"), "apps dev:pq", "apps dev:p"},
        {"application list with a limit", limited("p"), limited("pq"), "limited dev:pq", "limited dev:p"},
        {"cloud pc list", cloudPcs("12"), cloudPcs("1"), "cloud pcs tag c1", "cloud pcs tag c1,c2"},
        {"cloud pc data", cloudPc("Old"), cloudPc("New"), "cloud pc pc New", "cloud pc pc Old"},
        {"device details", detail("old"), detail("new"), "detail dev new", "detail dev old"},
        {"public address", ip("198.51.100.1"), ip("198.51.100.2"), "ip 198.51.100.2", "ip 198.51.100.1"},
        {"cloud pc cost", cost(10), cost(20), "cost pc 20", "cost pc 10"},
        {"scheduled shutdown", schedule(0), schedule(7), "schedule s1 7", "schedule s1 0"},
    };
}

class OrderTest : public PresenterTest {
protected:
    // Returns once every answer received so far has been handled on the GUI
    // thread: its completion was posted before a marker that has run.
    void drainAnswers() {
        VrelBusinessFacade::waitAllRequests();
        bool drained = false;
        postUiTask([&drained] { drained = true; }, 0, false);
        EXPECT_TRUE(settle([&drained] { return drained; }));
    }

    // Sends `older`, then `newer` once the server holds the first; answers
    // in the order asked for, each once the window had the chance to show it.
    std::vector<std::string> overlap(const Refresh &older, const Refresh &newer, bool newerAnsweredFirst) {
        std::vector<std::string> shown;
        watchLists(view_, shown);
        holdEach(older.path);
        holdEach(newer.path);
        const size_t olderIndex = arrivedAt(older.path);
        older.send(presenter());
        EXPECT_TRUE(awaitArrivals(older.path, olderIndex + 1));
        const size_t newerIndex = arrivedAt(newer.path);
        newer.send(presenter());
        EXPECT_TRUE(awaitArrivals(newer.path, newerIndex + 1));
        const Refresh &first = newerAnsweredFirst ? newer : older;
        const Refresh &second = newerAnsweredFirst ? older : newer;
        // The first answer is shown in any case.
        releaseHeld(first.path, newerAnsweredFirst ? newerIndex : olderIndex, 200, first.body);
        EXPECT_TRUE(settle([&] { return !shown.empty(); }));
        // The second may be dropped: wait until it has been handled.
        releaseHeld(second.path, newerAnsweredFirst ? olderIndex : newerIndex, 200, second.body);
        drainAnswers();
        presenter_.reset();
        return shown;
    }
};

TEST_F(OrderTest, AnAnswerOlderThanOneShownIsDropped) {
    for (const OrderCase &c : orderCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(overlap(c.older, c.newer, true), std::vector<std::string>{c.newerShown});
    }
}

TEST_F(OrderTest, AnswersInTheOrderAskedAreAllShown) {
    for (const OrderCase &c : orderCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(overlap(c.older, c.newer, false), (std::vector<std::string>{c.olderShown, c.newerShown}));
    }
}

// Each device has lists of its own: a newer answer for one device leaves an
// older request for another to be shown.
TEST_F(OrderTest, ListsOfOtherDevicesAreNotDropped) {
    const Refresh first{VrelApiPath::kAppPinOfDevice, [](MainPresenter &p) { p.queryDevicePinAppList("d1", false); },
                        appList("x")};
    const Refresh second{VrelApiPath::kAppPinOfDevice, [](MainPresenter &p) { p.queryDevicePinAppList("d2", false); },
                         appList("y")};
    EXPECT_EQ(overlap(first, second, true), (std::vector<std::string>{"pinned d2:y", "pinned d1:x"}));
    const Refresh one{apiPath(VrelApiPath::kDeviceDetail, "dev"),
                      [](MainPresenter &p) { p.queryDeviceDetail(1, "dev"); }, okData(R"({"details":[["a","1"]]})")};
    const Refresh other{apiPath(VrelApiPath::kDeviceDetail, "dev"),
                        [](MainPresenter &p) { p.queryDeviceDetail(2, "dev"); }, okData(R"({"details":[["a","2"]]})")};
    // Another request tag is another caller's question: both get their answer.
    EXPECT_EQ(overlap(one, other, true), (std::vector<std::string>{"detail dev 2", "detail dev 1"}));
}

// Ordering keeps each answer whole: every device of a list, in the answer's order.
TEST_F(OrderTest, DeviceListsReachTheWindowWhole) {
    std::vector<AllDevice> lists;
    ON_CALL(view_, onAllDeviceList(_)).WillByDefault([&lists](const AllDevice &d) { lists.push_back(d); });
    for (const size_t count : {size_t{0}, size_t{1}, size_t{10000}}) {
        SCOPED_TRACE(count);
        std::string desktop;
        for (size_t i = 0; i < count; ++i) {
            desktop += std::string(i == 0 ? "" : ",") + "d" + std::to_string(i);
        }
        answer(VrelApiPath::kDeviceGroupsOfMy, 200, deviceGroups(desktop));
        lists.clear();
        presenter().queryAllDeviceList();
        ASSERT_TRUE(settle([&] { return lists.size() == 1; }));
        ASSERT_EQ(lists[0].desktopDevices.size(), count);
        for (size_t i = 0; i < count; ++i) {
            ASSERT_EQ(lists[0].desktopDevices[i].deviceId, "d" + std::to_string(i));
        }
    }
}

// A cloud PC's pinned list that the server pushes is newer than the answer
// of a refresh asked before it arrived.
TEST_F(OrderTest, APushedPinnedListIsNotReplacedByAnOlderRefresh) {
    std::vector<std::string> shown;
    watchLists(view_, shown);
    holdEach(VrelApiPath::kAppPinOfCpcDevice);
    const size_t index = arrivedAt(VrelApiPath::kAppPinOfCpcDevice);
    presenter().queryDevicePinAppList("cpc", true);
    ASSERT_TRUE(awaitArrivals(VrelApiPath::kAppPinOfCpcDevice, index + 1));
    std::string push = R"({"type":"cpc_device_app_list_changed","data":{"device_id":"cpc",)"
                       R"("device_app_list":[{"dapp_id":"x"},{"dapp_id":"y"}],"removed_device_app_list":[]}})";
    proxy_->messagePushEvent.notify(nullptr, push);
    EXPECT_EQ(shown, std::vector<std::string>{"pinned cpc:xy"});
    releaseHeld(VrelApiPath::kAppPinOfCpcDevice, index, 200, appList("x"));
    drainAnswers();
    EXPECT_EQ(shown, std::vector<std::string>{"pinned cpc:xy"});

    // A refresh asked after the push is shown again.
    presenter().queryDevicePinAppList("cpc", true);
    releaseHeld(VrelApiPath::kAppPinOfCpcDevice, index + 1, 200, appList("z"));
    ASSERT_TRUE(settle([&] { return shown.size() == 2; }));
    EXPECT_EQ(shown.back(), "pinned cpc:z");
}

} // namespace
} // namespace presenter_test
