/*
 * Drives the main model's cloud PC, cloud disk and network speed calls against canned HTTP answers
 * and checks the events, callbacks and log lines that result. A model test subscribes a collector
 * with a Poco delegate, sets the answer for a path, makes the call and then waits in settle until
 * the expected number of events has come in. The delegates hold addresses of stack objects, so
 * they are removed again before those go out of scope. The disk evaluation is checked separately
 * as a table of inputs and expected flags, since it is a static function of the answer.
 */
#include <algorithm>
#include <sstream>

#include "mainmodel_fixture.h"
#include "support/log_capture.h"
#include "support/udp_echo_server.h"

namespace mainmodel_test {
namespace {

using quillon::test::LogCapture;

// The data is pasted in unquoted, so it must already be JSON text: ok("{}") gives
// {"code":0,"msg":"ok","data":{}}.
std::string ok(const std::string &data) {
    return R"({"code":0,"msg":"ok","data":)" + data + "}";
}

TEST_F(MainModelTest, CloudPcListKeepsOrderAndTagAndReportsFailures) {
    Collector<OrvoGuest::CloudDeviceListResponse> lists;
    model().eventQueryCloudPcDeviceListFinished +=
        Poco::delegate(&lists, &Collector<OrvoGuest::CloudDeviceListResponse>::on);
    int called = 0;
    LogCapture log;
    answer(VrelApiPath::kCloudPcList, 200,
           ok(R"({"devices":[{"device_id":"c1","participants_info":[]},{"device_id":"c2","participants_info":[]},)"
              R"({"device_id":"c3","participants_info":[]}]})"));
    model().queryCloudPcDeviceList("tag-1", [&called] { ++called; });
    // An ASSERT rather than an EXPECT, because the lines below index values[0], which must not
    // happen when no answer came in.
    ASSERT_TRUE(settle([&] { return lists.values.size() == 1; }));
    // Read only up to the next query, whose answer goes into the same collection and may move the
    // element this refers to.
    const auto &first = lists.values[0];
    EXPECT_TRUE(first.success);
    EXPECT_EQ(first.requestTag, "tag-1");
    ASSERT_EQ(first.devices.size(), 3u);
    EXPECT_EQ(first.devices[0].device.deviceId, "c1");
    EXPECT_EQ(first.devices[2].device.deviceId, "c3");
    EXPECT_TRUE(log.has("info", "[cpc] query cloud pc device list success, size:3"));
    // The callable only travels to the subscriber.
    EXPECT_EQ(called, 0);
    // Checked before the call below, so that a callable lost on the way ends the test instead of
    // being invoked while empty.
    ASSERT_TRUE(first.callback);
    first.callback();
    EXPECT_EQ(called, 1);

    // A refused request still raises the event with its own tag, so a subscriber can match the
    // failure to its call. The log line is expected to carry both numbers, HTTP status 401 and
    // body code 16.
    answer(VrelApiPath::kCloudPcList, 401, R"({"code":16,"msg":"denied"})");
    model().queryCloudPcDeviceList("tag-2", nullptr);
    ASSERT_TRUE(settle([&] { return lists.values.size() == 2; }));
    EXPECT_FALSE(lists.values[1].success);
    EXPECT_EQ(lists.values[1].requestTag, "tag-2");
    EXPECT_TRUE(lists.values[1].devices.empty());
    EXPECT_TRUE(log.has("error", "[cpc] query cloud pc device list fail, http code:401, code:16"));
    // Poco finds the delegate to remove by comparing target object and method, so this must name
    // the same pair as the subscription.
    model().eventQueryCloudPcDeviceListFinished -=
        Poco::delegate(&lists, &Collector<OrvoGuest::CloudDeviceListResponse>::on);
}

// Records the order of the two events of a data query.
struct InfoEvents {
    // Both delegates keep this object's address, so it has to stay where it was constructed and
    // must not be copied or moved while subscribed.
    explicit InfoEvents(MainModel &m) : model(m) {
        model.eventQueryCloudDeviceInfoFinished += Poco::delegate(this, &InfoEvents::onRaw);
        model.eventCloudDeviceDataUpdated += Poco::delegate(this, &InfoEvents::onData);
    }
    // Unsubscribing in the destructor also covers the early return of a failed ASSERT. The model
    // is used here, so it must outlive this object.
    ~InfoEvents() {
        model.eventQueryCloudDeviceInfoFinished -= Poco::delegate(this, &InfoEvents::onRaw);
        model.eventCloudDeviceDataUpdated -= Poco::delegate(this, &InfoEvents::onData);
    }
    void onRaw(QueryCloudDeviceInfoResponse &r) {
        order.push_back("raw");
        raws.push_back(r);
    }
    void onData(CloudDeviceData &d) {
        order.push_back("data");
        data.push_back(d);
    }
    MainModel &model;
    // Shared by both handlers, because the two typed lists below cannot show which event came
    // first.
    std::vector<std::string> order;
    std::vector<QueryCloudDeviceInfoResponse> raws;
    std::vector<CloudDeviceData> data;
};

TEST_F(MainModelTest, CloudPcDataRaisesTheRawAnswerFirstOnlyWhenAsked) {
    InfoEvents events(model());
    LogCapture log;
    answer(apiPath(VrelApiPath::kCloudPcInfo, "c1"), 200,
           ok(R"({"device":{"device_id":"c1","alias":"Cloud","participants_info":[]}})"));
    model().queryCloudDeviceInfo({"c1", false});
    ASSERT_TRUE(settle([&] { return events.order.size() == 1; }));
    // If the raw event were raised as well, "raw" would come first in the list and this comparison
    // or the wait above would fail.
    EXPECT_EQ(events.order, std::vector<std::string>{"data"});
    EXPECT_EQ(events.data[0].device.deviceId, "c1");

    // Only the order is reset between queries; raws and data keep growing. The first query fills
    // data[0], the second raws[0] and data[1], the third raws[1] and data[2], which explains the
    // indexes used below.
    events.order.clear();
    model().queryCloudDeviceInfo({"c1", true});
    ASSERT_TRUE(settle([&] { return events.order.size() == 2; }));
    EXPECT_EQ(events.order, (std::vector<std::string>{"raw", "data"}));
    EXPECT_EQ(events.raws[0].deviceId, "c1");
    EXPECT_TRUE(events.raws[0].extraFlag);

    events.order.clear();
    answer(apiPath(VrelApiPath::kCloudPcInfo, "c2"), 500, R"({"code":9,"msg":"down"})");
    model().queryCloudDeviceInfo({"c2", true});
    ASSERT_TRUE(settle([&] { return events.order.size() == 2; }));
    EXPECT_EQ(events.order, (std::vector<std::string>{"raw", "data"}));
    EXPECT_EQ(events.raws[1].deviceId, "c2");
    // On failure the data event is still raised, but with an empty device id, while the raw answer
    // keeps the id that was asked for.
    EXPECT_TRUE(events.data[2].device.deviceId.empty());
    EXPECT_TRUE(log.has("error", "query cloud device info fail, http code:500, code:9, deviceId:c2"));
}

// Hands the device id of any answer to one function.
struct Taps {
    std::function<void(const std::string &)> f;
    // A template, so one class can serve events with different payload types. The payload is taken
    // by non-const reference because that is the handler signature Poco's delegates expect, and
    // each type used must have a deviceId member.
    template <typename R> void on(R &r) { f(r.deviceId); }
};

TEST_F(MainModelTest, CloudPcOperationsNameTheDeviceTheyWereCalledFor) {
    std::vector<std::string> seen;
    // The returned function outlives this call, so it copies the name pointer, which refers to a
    // string literal, and shares only the list by reference.
    auto tap = [&seen](const char *name) {
        return [&seen, name](const std::string &deviceId) { seen.push_back(std::string(name) + ":" + deviceId); };
    };
    // Every answer names another cloud PC, or none.
    struct Op {
        const char *name;
        std::string answerPath;
        std::function<void(MainModel &)> call;
    };
    // Each operation gets its own id, a1 to a9, so an id taken from the wrong call shows up as a
    // wrong pair. The cancelQueue and queueInfo entries use the same path constant and differ
    // there only by a4 and a6.
    const std::vector<Op> ops = {
        {"on", apiPath(VrelApiPath::kCloudPcBoot, "a1"),
         [](MainModel &m) {
             CloudPcNetworkSpeedContext context;
             context.deviceId = "a1";
             m.turnOnCloudPc(context);
         }},
        {"off", apiPath(VrelApiPath::kCloudPcOffline, "a2"), [](MainModel &m) { m.turnOffCloudPc("a2"); }},
        {"delete", apiPath(VrelApiPath::kCloudPcDelete, "a3"), [](MainModel &m) { m.deleteCloudPc("a3"); }},
        {"cancelQueue", apiPath(VrelApiPath::kCloudPcQueueTicket, "a4"),
         [](MainModel &m) { m.cancelQueueUpCloudDevice("a4"); }},
        {"confirm", apiPath(VrelApiPath::kCloudPcQueueConfirmation, "a5"),
         [](MainModel &m) { m.queueUpConfirmCloudDevice("a5"); }},
        {"queueInfo", apiPath(VrelApiPath::kCloudPcQueueTicket, "a6"),
         [](MainModel &m) { m.queryCloudDeviceQueueUpInfo("a6", "token"); }},
        {"cost", apiPath(VrelApiPath::kCloudPcCostInfo, "a7"), [](MainModel &m) { m.queryCloudDeviceCostInfo("a7"); }},
        {"boot", apiPath(VrelApiPath::kCloudPcBootInfo, "a8"), [](MainModel &m) { m.queryCloudDeviceBootInfo("a8"); }},
        {"bootFailed", apiPath(VrelApiPath::kCloudPcBootFailures, "a9"),
         [](MainModel &m) { m.cancelCloudDeviceBootFailedInfo("a9"); }},
    };
    MainModel &m = model();
    auto onOn = tap("on"), onOff = tap("off"), onDelete = tap("delete"), onCancel = tap("cancelQueue"),
         onConfirm = tap("confirm"), onQueue = tap("queueInfo"), onCost = tap("cost"), onBoot = tap("boot"),
         onBootFailed = tap("bootFailed");
    // One object per event, since the payload itself does not say which event delivered it. They
    // are subscribed by address and so must live until the removals at the end.
    Taps tOn{onOn}, tOff{onOff}, tDelete{onDelete}, tCancel{onCancel}, tConfirm{onConfirm}, tQueue{onQueue},
        tCost{onCost}, tBoot{onBoot}, tBootFailed{onBootFailed};
    // The template argument has to be spelled out and must match the payload type of the event, as
    // there is no call from which it could be deduced.
    m.eventTurnOnCloudPcFinished += Poco::delegate(&tOn, &Taps::on<TurnOnCloudPcResponse>);
    m.eventTurnOffCloudPcFinished += Poco::delegate(&tOff, &Taps::on<TurnOffCloudPcResponse>);
    m.eventDeleteCloudPcFinished += Poco::delegate(&tDelete, &Taps::on<DeleteCloudPcResponse>);
    m.eventCancelQueueUpCloudDeviceFinished += Poco::delegate(&tCancel, &Taps::on<CancelQueueUpCloudDeviceResponse>);
    m.eventQueueUpConfirmCloudDeviceFinished += Poco::delegate(&tConfirm, &Taps::on<QueueUpConfirmCloudDeviceResponse>);
    m.eventQueryCloudDeviceQueueUpInfoFinished +=
        Poco::delegate(&tQueue, &Taps::on<QueryCloudDeviceQueueUpInfoResponse>);
    m.eventQueryCloudDeviceCostInfoFinished += Poco::delegate(&tCost, &Taps::on<QueryCloudDeviceCostInfoResponse>);
    m.eventQueryCloudDeviceBootInfoFinished += Poco::delegate(&tBoot, &Taps::on<QueryCloudDeviceBootInfoResponse>);
    m.eventCancelCloudDeviceBootFailedInfoFinished +=
        Poco::delegate(&tBootFailed, &Taps::on<CancelCloudDeviceBootFailedInfoResponse>);

    // The first body succeeds but names the device "other", the second fails and names none. The
    // expected list is the same for both, so the id can only come from the request:
    // turnOffCloudPc("a2") must yield "off:a2" in either round.
    for (const char *body : {R"({"code":0,"msg":"ok","data":{"device_id":"other"}})", R"({"code":3,"msg":"no"})"}) {
        SCOPED_TRACE(body);
        for (const Op &op : ops) {
            answer(op.answerPath, 200, body);
        }
        seen.clear();
        for (const Op &op : ops) {
            op.call(m);
        }
        // All nine calls are started before any wait, so their answers may arrive in any order;
        // only the number is awaited here.
        ASSERT_TRUE(settle([&] { return seen.size() == ops.size(); }));
        // Sorting makes the comparison independent of arrival order. The expected list follows
        // byte order, so "boot:a8" stands before "bootFailed:a9" because ':' sorts below 'F'.
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, (std::vector<std::string>{"boot:a8", "bootFailed:a9", "cancelQueue:a4", "confirm:a5", "cost:a7",
                                                  "delete:a3", "off:a2", "on:a1", "queueInfo:a6"}));
    }
    m.eventTurnOnCloudPcFinished -= Poco::delegate(&tOn, &Taps::on<TurnOnCloudPcResponse>);
    m.eventTurnOffCloudPcFinished -= Poco::delegate(&tOff, &Taps::on<TurnOffCloudPcResponse>);
    m.eventDeleteCloudPcFinished -= Poco::delegate(&tDelete, &Taps::on<DeleteCloudPcResponse>);
    m.eventCancelQueueUpCloudDeviceFinished -= Poco::delegate(&tCancel, &Taps::on<CancelQueueUpCloudDeviceResponse>);
    m.eventQueueUpConfirmCloudDeviceFinished -= Poco::delegate(&tConfirm, &Taps::on<QueueUpConfirmCloudDeviceResponse>);
    m.eventQueryCloudDeviceQueueUpInfoFinished -=
        Poco::delegate(&tQueue, &Taps::on<QueryCloudDeviceQueueUpInfoResponse>);
    m.eventQueryCloudDeviceCostInfoFinished -= Poco::delegate(&tCost, &Taps::on<QueryCloudDeviceCostInfoResponse>);
    m.eventQueryCloudDeviceBootInfoFinished -= Poco::delegate(&tBoot, &Taps::on<QueryCloudDeviceBootInfoResponse>);
    m.eventCancelCloudDeviceBootFailedInfoFinished -=
        Poco::delegate(&tBootFailed, &Taps::on<CancelCloudDeviceBootFailedInfoResponse>);
}

TEST_F(MainModelTest, ScheduleQueryEchoesTheSessionAndItsTag) {
    Collector<QueryScheduleShutdownConfigResponse> answers;
    model().eventQueryScheduleShutdownConfigFinished +=
        Poco::delegate(&answers, &Collector<QueryScheduleShutdownConfigResponse>::on);
    answer(apiPath(VrelApiPath::kCloudPcSessionScheduleQuery, "s-1"), 200, ok(R"({"delay":30,"repeat":true})"));
    ScheduleShutdownRequest query;
    // The deviceId field carries the session id here, the same "s-1" that is part of the answer's
    // path.
    query.deviceId = "s-1";
    query.callerTag = 7;
    model().queryCloudDeviceScheduleShutdownConfig(query);
    ASSERT_TRUE(settle([&] { return answers.values.size() == 1; }));
    // The answer body holds neither an id nor a tag, so both of these have to be carried over from
    // the request.
    EXPECT_EQ(answers.values[0].deviceId, "s-1");
    EXPECT_EQ(answers.values[0].callerTag, 7);
    EXPECT_EQ(answers.values[0].config.delay, 30u);
    model().eventQueryScheduleShutdownConfigFinished -=
        Poco::delegate(&answers, &Collector<QueryScheduleShutdownConfigResponse>::on);
}

// The two flags are positional and easy to swap: expired comes first, aboutToExpire second.
CloudDiskItem disk(const char *id, const char *device, bool expired, bool aboutToExpire, int64_t expiredAt) {
    CloudDiskItem item;
    item.diskId = id;
    item.deviceId = device;
    item.isExpired = expired;
    item.isAboutToExpire = aboutToExpire;
    item.expiredAt = expiredAt;
    return item;
}

TEST(CloudDiskEvaluation, FlagsOfOneDevice) {
    struct Case {
        const char *name;
        int32_t code;
        int32_t status;
        std::vector<CloudDiskItem> disks;
        // Maps a device id to a disk id. It is a second way to tie a disk to a device, beside the
        // deviceId held in the disk itself.
        std::map<std::string, std::string> bindMap;
        // code, hasDisks, boundDiskExpired, hasBoundDisk, mappedDiskAboutToExpire, expiredDiskId, expiredAt
        std::string expected;
    };
    // In the first case k1 names "dev" and is expired, which gives the second and third flags, id
    // k1 and time 100. The map then leads from "dev" to k2, which is about to expire, so the
    // fourth flag is set and the time becomes 200. The resulting time therefore need not belong to
    // the disk in expiredDiskId. In the second case k2 and k3 are both expired and the earlier
    // list entry wins, giving k2 and 2.
    const std::vector<Case> cases = {
        {"both expiry steps: the later one's time stays",
         0,
         200,
         {disk("k1", "dev", true, false, 100), disk("k2", "elsewhere", false, true, 200)},
         {{"dev", "k2"}},
         "0|1111|k1|200"},
        {"first expired bound disk wins",
         0,
         200,
         {disk("k1", "dev", false, false, 1), disk("k2", "dev", true, false, 2), disk("k3", "dev", true, false, 3)},
         {},
         "0|1110|k2|2"},
        {"no disk names the device and no map entry",
         0,
         200,
         {disk("k1", "other", true, true, 5)},
         {{"x", "k1"}},
         "0|1000||0"},
        {"empty list", 0, 200, {}, {{"dev", "k1"}}, "0|0000||0"},
        {"an error code clears every flag", 3, 200, {disk("k1", "dev", true, true, 5)}, {{"dev", "k1"}}, "3|0000||0"},
        // Only the code is judged: the list of an answer with code 0 counts whatever its status.
        {"code 0 with status 500", 0, 500, {disk("k1", "dev", false, false, 5)}, {}, "0|1010||0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QueryCloudDisksResponse response;
        response.code = c.code;
        response.httpStatusCode = c.status;
        response.disks = c.disks;
        response.bindMap = c.bindMap;
        const CloudDisk::DeviceDiskQueryResult r = MainModel::evaluateCloudDisks("dev", response);
        // Flattening the result to one string lets a failure show every field at once. Booleans
        // stream as 0 or 1, and an empty disk id leaves two bars next to each other, as in
        // "0|0000||0".
        std::ostringstream text;
        text << r.code << "|" << r.hasDisks << r.boundDiskExpired << r.hasBoundDisk << r.mappedDiskAboutToExpire << "|"
             << r.expiredDiskId << "|" << r.expiredAt;
        EXPECT_EQ(text.str(), c.expected);
    }
}

TEST_F(MainModelTest, CloudDiskAnswerReachesTheCallerAlsoAfterTheModelIsGone) {
    std::vector<CloudDisk::DeviceDiskQueryResult> results;
    answer("/api/v1/cloud_pc/disks", 200,
           ok(R"({"disks":{"a":{"disk_id":"k1","device_id":"dev","is_expired":true,"expired_at":9}},"bind_map":{}})"));
    model().queryCloudDiskForDevice("dev",
                                    [&results](const CloudDisk::DeviceDiskQueryResult &r) { results.push_back(r); });
    LogCapture log;
    // A null callback does not stop the request, which is why two requests are counted below. The
    // answer is dropped with a log line, so the capture has to exist before this call.
    model().queryCloudDiskForDevice("dev", nullptr);
    // Both answers are posted to this thread, which has not run them yet.
    VrelBusinessFacade::waitAllRequests();
    // The model goes away after the answers came in but before this thread has run them, so the
    // posted work must not depend on the model any more.
    model_.reset();
    ASSERT_TRUE(settle([&] {
        return results.size() == 1 && log.count("MainModel::queryCloudDiskForDevice callback is null, skip") == 1;
    }));
    ASSERT_EQ(requests().size(), 2u);
    EXPECT_EQ(requests()[0].path, "/api/v1/cloud_pc/disks");
    EXPECT_TRUE(results[0].hasBoundDisk);
    EXPECT_TRUE(results[0].boundDiskExpired);
    EXPECT_EQ(results[0].expiredDiskId, "k1");
    EXPECT_EQ(results[0].expiredAt, 9);

    // An answer that finds the model already gone reaches nobody.
    holdAnswers();
    model().queryCloudDiskForDevice("dev",
                                    [&results](const CloudDisk::DeviceDiskQueryResult &r) { results.push_back(r); });
    // Here the model is destroyed while the answer is still held back, the reverse of the first
    // half, where the answer had come in before the reset.
    model_.reset();
    // The release has to come before waitAllRequests, which waits for the request whose answer is
    // being held.
    releaseAnswers();
    VrelBusinessFacade::waitAllRequests();
    // There is no event to wait for, so the thread's posted work is run for a while to give an
    // unwanted callback the chance to show up.
    pump(50);
    EXPECT_EQ(results.size(), 1u);
}

// What the speed manager held when the query's event was raised.
struct SpeedEvents {
    void on(QueryCloudPcNetworkSpeedResponse &r) {
        answers.push_back(r);
        CloudPcNetworkSpeedManager &speed = CloudPcNetworkSpeedManager::getInstance();
        // Running and pending tasks are added up because a task just pushed may or may not have
        // started yet; the sum is 1 in both states. It is read inside the handler, as a later
        // reading could miss a task that was already finished.
        tasksAtEvent.push_back(speed.runningTaskCount() + speed.pendingTaskCount());
    }
    std::vector<QueryCloudPcNetworkSpeedResponse> answers;
    std::vector<size_t> tasksAtEvent;
};

TEST_F(MainModelTest, SpeedQueryPushesItsCheckBeforeTheEventAndUploadsTheMeasurement) {
    // Gives the speed measurement a local target. It is declared before the query so that its port
    // can be written into the answer and it stays up until the upload has been checked.
    quillon::test::UdpEchoServer echo;
    SpeedEvents events;
    model().eventQueryCloudPcNetworkSpeedFinished += Poco::delegate(&events, &SpeedEvents::on);
    Collector<UploadCloudPcNetworkSpeedResultResponse> uploads;
    model().eventUploadCloudPcNetworkSpeedResultFinished +=
        Poco::delegate(&uploads, &Collector<UploadCloudPcNetworkSpeedResultResponse>::on);

    // A failed query raises its event and starts nothing.
    LogCapture log;
    answer(VrelApiPath::kCloudPcNetworkSpeed, 200, R"({"code":4,"msg":"no"})");
    CloudPcNetworkSpeedContext context;
    context.deviceId = "boot-1";
    context.strategy = 2;
    model().queryCloudPcNetworkSpeed(context, false, NetworkSpeedTaskType::NetworkChange);
    ASSERT_TRUE(settle([&] { return events.answers.size() == 1; }));
    // The HTTP status was 200, so it is the body code 4 that makes this a failure and keeps a task
    // from being pushed.
    EXPECT_EQ(events.tasksAtEvent[0], 0u);
    EXPECT_EQ(events.answers[0].callerTag, NetworkSpeedTaskType::NetworkChange);
    EXPECT_EQ(events.answers[0].bootRequest.deviceId, "boot-1");
    EXPECT_TRUE(log.has("info", "query cloud pc network speed result, code:4"));

    // The region name links the two members: "east" is listed under regions and looked up in
    // udp_ip for the loopback address, with the echo server's port beside it.
    const std::string targets = R"({"session_id":"sess-9","speed_infos":[{"method":"echo","udp_port":)" +
                                std::to_string(echo.port()) + R"(,"regions":["east"],"udp_ip":{"east":"127.0.0.1"}}]})";
    answer(VrelApiPath::kCloudPcNetworkSpeed, 200, ok(targets));
    model().queryCloudPcNetworkSpeed(context, false, NetworkSpeedTaskType::NetworkChange);
    ASSERT_TRUE(settle([&] { return events.answers.size() == 2; }));
    // The task must already be in the manager when the event is raised, so a handler can rely on
    // finding it there.
    EXPECT_EQ(events.tasksAtEvent[1], 1u);
    EXPECT_EQ(events.answers[1].sessionId, "sess-9");
    EXPECT_EQ(events.answers[1].bootRequest.strategy, 2);

    // The measurement is uploaded with the session and the region's figures.
    ASSERT_TRUE(settle([&] { return uploads.values.size() == 1; }, 20000));
    // The lambda is invoked on the spot, so the filtered list can be const.
    const auto posted = [&] {
        std::vector<Seen> out;
        for (const Seen &s : requestsFor(VrelApiPath::kCloudPcNetworkSpeed)) {
            // The queries use this same path, so the method is what separates the upload from
            // them.
            if (s.method == "POST") {
                out.push_back(s);
            }
        }
        return out;
    }();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_NE(posted[0].body.find("sess-9"), std::string::npos) << posted[0].body;
    EXPECT_NE(posted[0].body.find("east"), std::string::npos) << posted[0].body;
    // Shows that packets really reached the echo server, so the upload does not rest on made-up
    // figures alone.
    EXPECT_GT(echo.received(), 0);
    model().eventQueryCloudPcNetworkSpeedFinished -= Poco::delegate(&events, &SpeedEvents::on);
    model().eventUploadCloudPcNetworkSpeedResultFinished -=
        Poco::delegate(&uploads, &Collector<UploadCloudPcNetworkSpeedResultResponse>::on);
}

} // namespace
} // namespace mainmodel_test
