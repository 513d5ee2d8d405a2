// Refreshes that overlap, driven as a front end drives the presenter: the
// window asks twice (or asks and then changes the list), and the business
// API answers each request with its own delay and status.
//
// What each kind of answer or notice does to a list the window shows:
//   a list, newer than the one shown      shown
//   a list, older than one shown          dropped
//   a failure by HTTP status or by the    never the newest, so an older list
//     API's own code                      that comes later is still shown;
//                                         told to the window when its payload
//                                         says it failed (a failed flag, a
//                                         code), otherwise (a device list, a
//                                         cloud PC's data, the address) only
//                                         while no list was shown
//   a pushed notice of changes            shown, and a refresh under way is
//                                         still shown after it (none of the
//                                         lists receives a push of the whole
//                                         list)
//   answers to different callers          each caller's own list: all shown,
//     (their own tags)                    and a completion a caller handed in
//                                         is called once, whatever the order
//   answers to different kinds of query   different lists: the raw answer of
//                                         a cloud PC is not dropped by a
//                                         plain query's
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

// A removed entry (in a pushed notice of changes) is marked "-".
std::string dapps(const QueryDeviceAppListResponse &r) {
    std::string out;
    for (const DeviceAppInfo &app : r.apps) {
        out += (app.removed != 0 ? "-" : "") + app.dappId;
    }
    return r.deviceId + ":" + out + (r.failed ? " failed" : "");
}

bool failed(const CommonResponse &r) {
    return r.code != 0 || r.httpStatusCode != 200;
}

// What the window shows of each refreshed list, one line per notice; a
// failure the payload tells is shown as "failed". Like a front end, the
// window calls the completion a cloud-PC list carries.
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
        put("cloud pcs " + l.requestTag + " " + (l.success ? out : "failed"));
        if (l.callback) {
            l.callback();
        }
    });
    ON_CALL(view, onCloudDeviceDataUpdated(_)).WillByDefault([put](const CloudDeviceData &d) {
        put("cloud pc " + d.device.deviceId + " " + xbase::toNarrowString(d.device.alias, xbase::kCodePageUtf8));
    });
    ON_CALL(view, onCloudDeviceInfo(_)).WillByDefault([put](const QueryCloudDeviceInfoResponse &r) {
        put("raw " + r.deviceId + " " + (failed(r) ? std::string("failed") : r.device.alias));
    });
    ON_CALL(view, onDeviceDetail(_)).WillByDefault([put](const DeviceInfoDetails &d) {
        put("detail " + d.deviceId + " " +
            (d.failed            ? std::string("failed")
             : d.details.empty() ? std::string()
                                 : xbase::toNarrowString(d.details[0].second, xbase::kCodePageUtf8)));
    });
    ON_CALL(view, onIpInfo(_)).WillByDefault([put](const std::string &ip) { put("ip " + ip); });
    ON_CALL(view, onCloudDeviceCostInfo(_)).WillByDefault([put](const QueryCloudDeviceCostInfoResponse &r) {
        put("cost " + r.deviceId + " " + (failed(r) ? "failed" : std::to_string(r.costInfo.usedPrice)));
    });
    ON_CALL(view, onScheduleShutdownConfig(_)).WillByDefault([put](const QueryScheduleShutdownConfigResponse &r) {
        put("schedule " + r.deviceId + " " + (failed(r) ? "failed" : std::to_string(r.config.delay)));
    });
}

// One request that refreshes a list, with the path it goes to.
struct Refresh {
    std::string path;
    std::function<void(MainPresenter &)> send;
    std::string body;
    int status = 200;
};

// The request, answered with a failure of `kind`.
enum class Failure { ByStatus, ByCode };
Refresh failing(Refresh request, Failure kind) {
    if (kind == Failure::ByStatus) {
        request.status = 503;
        request.body = "<html><body>503 Service Unavailable</body></html>";
    } else {
        request.body = R"({"code":10010,"msg":"refused"})";
    }
    return request;
}

struct OrderCase {
    const char *name;
    Refresh older;
    Refresh newer;
    std::string newerShown;   // the line the newer answer gives
    std::string olderShown;   // the line the older answer gives when it comes in order
    std::string failureShown; // the line a failure of the newer request gives
    bool failureTold;         // whether its payload says it failed (else it looks like an empty list)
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
    auto schedule = [](int delay) {
        return Refresh{apiPath(VrelApiPath::kCloudPcSessionScheduleQuery, "s1"),
                       [](P &p) {
                           ScheduleShutdownRequest query;
                           query.deviceId = "s1";
                           query.callerTag = 2;
                           p.queryCloudDeviceScheduleShutdownConfig(query);
                       },
                       okData(R"({"delay":)" + std::to_string(delay) + "}")};
    };
    return {
        // Device b was unbound between the two refreshes.
        {"all devices", allDevices("a,b"), allDevices("a"), "all a", "all a,b", "all ", false},
        {"controlled devices", controlled("ab"), controlled("a"), "controlled me,a", "controlled me,a,b", "controlled ",
         false},
        {"pinned list", pinned("x"), pinned("xy"), "pinned dev:xy", "pinned dev:x", "pinned dev: failed", true},
        // The pin the user just made, then the answer of a refresh sent before it.
        {"pinned list after a pin", pinned("x"), pinUpdate("xy"), "pinned dev:xy", "pinned dev:x", "pinned dev: failed",
         true},
        {"application list", apps("p"), apps("pq"), "apps dev:pq", "apps dev:p", "apps dev: failed", true},
        {"application list with a limit", limited("p"), limited("pq"), "limited dev:pq", "limited dev:p",
         "limited dev: failed", true},
        {"cloud pc list", cloudPcs("12"), cloudPcs("1"), "cloud pcs tag c1", "cloud pcs tag c1,c2",
         "cloud pcs tag failed", true},
        // A failure's data names no cloud PC.
        {"cloud pc data", cloudPc("Old"), cloudPc("New"), "cloud pc pc New", "cloud pc pc Old", "cloud pc  ", false},
        {"device details", detail("old"), detail("new"), "detail dev new", "detail dev old", "detail dev failed", true},
        {"public address", ip("198.51.100.1"), ip("198.51.100.2"), "ip 198.51.100.2", "ip 198.51.100.1", "ip ", false},
        {"cloud pc cost", cost(10), cost(20), "cost pc 20", "cost pc 10", "cost pc failed", true},
        {"scheduled shutdown", schedule(30), schedule(60), "schedule s1 60", "schedule s1 30", "schedule s1 failed",
         true},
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
        releaseHeld(first.path, newerAnsweredFirst ? newerIndex : olderIndex, first.status, first.body);
        EXPECT_TRUE(settle([&] { return !shown.empty(); }));
        // The second may be dropped: wait until it has been handled.
        releaseHeld(second.path, newerAnsweredFirst ? olderIndex : newerIndex, second.status, second.body);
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

// A failure is never the list's newest answer, and never replaces the list
// shown: the window ends with the last list it was given.
TEST_F(OrderTest, AFailureNeverReplacesAListNorHoldsBackAnOlderOne) {
    for (const OrderCase &c : orderCases()) {
        for (const Failure kind : {Failure::ByStatus, Failure::ByCode}) {
            SCOPED_TRACE(std::string(c.name) + (kind == Failure::ByStatus ? ", HTTP 503" : ", API code"));
            const Refresh failure = failing(c.newer, kind);
            // The newer request fails at once, the older is answered late:
            // its list is shown (the failure is told first: nothing was shown).
            EXPECT_EQ(overlap(c.older, failure, true), (std::vector<std::string>{c.failureShown, c.olderShown}));
            // A list is shown, then the newer request fails: the list stays.
            std::vector<std::string> afterList{c.olderShown};
            if (c.failureTold) {
                afterList.push_back(c.failureShown);
            }
            EXPECT_EQ(overlap(c.older, failure, false), afterList);
        }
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

// The server pushes a notice of changes of a cloud PC's pinned list (y
// changed, w removed) while a refresh of the whole list is under way: the
// notice is shown, and so is the whole list when it comes.
TEST_F(OrderTest, APushedChangeNoticeLeavesARefreshToBeShown) {
    std::vector<std::string> shown;
    watchLists(view_, shown);
    holdEach(VrelApiPath::kAppPinOfCpcDevice);
    const size_t index = arrivedAt(VrelApiPath::kAppPinOfCpcDevice);
    presenter().queryDevicePinAppList("cpc", true);
    ASSERT_TRUE(awaitArrivals(VrelApiPath::kAppPinOfCpcDevice, index + 1));
    std::string push = R"({"type":"cpc_device_app_list_changed","data":{"device_id":"cpc",)"
                       R"("device_app_list":[{"dapp_id":"y"}],"removed_device_app_list":[{"dapp_id":"w"}]}})";
    proxy_->messagePushEvent.notify(nullptr, push);
    EXPECT_EQ(shown, std::vector<std::string>{"pinned cpc:y-w"});
    releaseHeld(VrelApiPath::kAppPinOfCpcDevice, index, 200, appList("xyz"));
    drainAnswers();
    EXPECT_EQ(shown, (std::vector<std::string>{"pinned cpc:y-w", "pinned cpc:xyz"}));

    // A refresh asked after the notice is shown as well.
    presenter().queryDevicePinAppList("cpc", true);
    releaseHeld(VrelApiPath::kAppPinOfCpcDevice, index + 1, 200, appList("z"));
    ASSERT_TRUE(settle([&] { return shown.size() == 3; }));
    EXPECT_EQ(shown.back(), "pinned cpc:z");
}

// Two callers ask for the cloud-PC list, each with its own tag and completion;
// the first is answered late. Each caller gets its answer, and every
// completion is called once: by the window that receives the answer, or, for
// an answer older than one its caller was shown, by the model.
TEST_F(OrderTest, EachCallerOfTheCloudPcListGetsItsAnswerAndItsCompletionOnce) {
    auto request = [](const std::string &tag, int *calls, const char *list) {
        std::string devices;
        for (const char *id = list; *id != 0; ++id) {
            devices +=
                std::string(devices.empty() ? "" : ",") + R"({"device_id":"c)" + *id + R"(","participants_info":[]})";
        }
        return Refresh{VrelApiPath::kCloudPcList,
                       [tag, calls](MainPresenter &p) { p.queryCloudPcDeviceList(tag, [calls] { ++*calls; }); },
                       okData(R"({"devices":[)" + devices + "]}")};
    };
    struct Case {
        const char *name;
        const char *olderTag;
        const char *newerTag;
        bool newerFails;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {"two callers",
         "window-refresh",
         "launcher",
         false,
         {"cloud pcs launcher c1", "cloud pcs window-refresh c1,c2"}},
        {"one caller twice", "window-refresh", "window-refresh", false, {"cloud pcs window-refresh c1"}},
        {"one caller twice, the newer failing",
         "window-refresh",
         "window-refresh",
         true,
         {"cloud pcs window-refresh failed", "cloud pcs window-refresh c1,c2"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int olderCalls = 0;
        int newerCalls = 0;
        Refresh newer = request(c.newerTag, &newerCalls, "1");
        if (c.newerFails) {
            newer = failing(newer, Failure::ByStatus);
        }
        EXPECT_EQ(overlap(request(c.olderTag, &olderCalls, "12"), newer, true), c.shown);
        EXPECT_EQ(olderCalls, 1);
        EXPECT_EQ(newerCalls, 1);
    }
}

// A raw query of a cloud PC answered late, a plain query of it sent after and
// answered first: the raw answer is a list of its own and reaches the window;
// its data, older than the plain query's, does not.
TEST_F(OrderTest, ARawAnswerIsNotDroppedByAPlainQuerysAnswer) {
    const std::string path = apiPath(VrelApiPath::kCloudPcInfo, "pc");
    auto query = [&path](bool raw, const char *alias) {
        return Refresh{
            path,
            [raw](MainPresenter &p) {
                p.queryCloudDeviceInfo({"pc", raw});
            },
            okData(R"({"device":{"device_id":"pc","alias":")" + std::string(alias) + R"(","participants_info":[]}})")};
    };
    EXPECT_EQ(overlap(query(true, "Old"), query(false, "New"), true),
              (std::vector<std::string>{"cloud pc pc New", "raw pc Old"}));
    EXPECT_EQ(overlap(query(false, "Old"), query(true, "New"), true),
              (std::vector<std::string>{"raw pc New", "cloud pc pc New"}));
    // In order, every answer is shown.
    EXPECT_EQ(overlap(query(true, "Old"), query(false, "New"), false),
              (std::vector<std::string>{"raw pc Old", "cloud pc pc Old", "cloud pc pc New"}));
}

} // namespace
} // namespace presenter_test
