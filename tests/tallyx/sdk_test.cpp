/*
 * Drives the client against a fake counting service, two clocks set by hand and a gate that can
 * hold its background threads. Init fetches the project configuration, on the calling thread or
 * through the gate; events built before it arrives wait in the pending queue, later ones go to the
 * send queue, and Flush uploads from there. Tests look at snapshots of both queues, the requests
 * the service recorded and the log lines collected by the fixture. Holding the gate before Init
 * keeps a client in state 1, and releasing and joining it lets the fetch finish and the pending
 * events drain.
 */
#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <system_error>
#include <thread>

#include "support/temp_sysroot.h"
#include "tallyx/sdk.h"
#include "tallyx_test_support.h"

namespace tallyx {
namespace {

using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A fixed id in the form of a real one, so that the device id in events does not depend on the
// host.
constexpr const char *kMachineId = "MG-11111111-2222-3333-4444-555555555555";

class TallyxSdk : public ::testing::Test {
protected:
    void TearDown() override {
        // The collected log is printed for a failed test only, and before the client is torn down,
        // so that it ends with what led to the failure.
        if (HasFailure()) {
            for (const auto &line : lines()) {
                std::cerr << line << '\n';
            }
        }
        // Released before the reset, because a thread still held at the gate would otherwise be
        // unfinished while the client it works for is destroyed. The join comes last and leaves no
        // thread that could touch the fixture.
        gate_.release();
        sdk_.reset();
        gate_.joinAll();
        // This logger is shared by the whole process and outlives the fixture, while its sinks
        // point into it. They are taken off here so that a later test cannot log into a dead
        // object.
        Logger::instance().setOutput(Logger::Off);
        Logger::instance().setFormattedSink({});
        Logger::instance().setMessageSink({});
    }

    // Clients built from these hooks share the fixture's clocks, gate and service, so a test with
    // several clients sees one time and one list of requests.
    SdkHooks hooks() {
        SdkHooks h;
        h.now = clock_.fn();
        h.steadyNow = steady_.fn();
        h.startThread = gate_.starter();
        const std::string base = service_.baseUrl();
        // Each region has a path of its own, so the recorded path tells which prefix was chosen:
        // region 16 asks for /r16/sdk/project_config. Other regions have no entry.
        h.apiPrefixes = {{0, base + "/r0"}, {1, base + "/r1"}, {16, base + "/r16"}};
        h.machineId = [] { return std::string(kMachineId); };
        return h;
    }

    // The timer is off, so nothing is uploaded unless the test asks for it, and the DEBUG level
    // lets countLines see every line. async_init keeps its default, under which Init hands the
    // fetch to startThread.
    SdkConfig config(uint8_t region = 16) {
        SdkConfig c(test::makeAppKey(region), "1.2.3");
        c.enable_timer = false;
        c.log_level = Logger::DEBUG;
        c.log_output = Logger::FormattedCallback;
        c.log_callback = [this](Logger::LogLevel, const std::string &line) {
            // Background threads log as well as the test thread, so lines_ is touched only under
            // this lock.
            std::lock_guard<std::mutex> lock(logMutex_);
            lines_.push_back(line);
        };
        return c;
    }

    Sdk &makeSdk() {
        sdk_ = std::make_unique<Sdk>(hooks());
        return *sdk_;
    }

    // Synchronous start, with the timer.
    SdkConfig timerConfig() {
        SdkConfig c = config();
        c.enable_timer = true;
        c.async_init = false;
        return c;
    }

    // Its timer runs, its configuration fetch failed: events wait for a retry.
    Sdk &makeSdkWithTimerAndNoConfiguration() {
        // The empty object is what makes the fetch fail. A status of 500 alone does not, since
        // ProjectConfigurationValues accepts a good body that comes with it.
        service_.setConfigResponse(500, "{}");
        Sdk &sdk = makeSdk();
        // Init reports the failed fetch, but the client is still usable and its timer is running.
        EXPECT_FALSE(sdk.Init(timerConfig()));
        EXPECT_TRUE(sdk.timerRunning());
        return sdk;
    }

    // Returns a copy, so that callers can go through the lines without holding the lock while
    // other threads log.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(logMutex_);
        return lines_;
    }
    // Counts lines that contain the text, not its occurrences. The log is never emptied during a
    // test, so counts add up over all its steps and clients.
    size_t countLines(const std::string &needle) {
        size_t n = 0;
        for (const auto &l : lines()) {
            n += l.find(needle) != std::string::npos;
        }
        return n;
    }

    // A text that is no valid JSON throws here and so fails the test.
    static std::vector<json> parseAll(const std::vector<std::string> &texts) {
        std::vector<json> out;
        for (const auto &t : texts) {
            out.push_back(json::parse(t));
        }
        return out;
    }

    // The lookup throws for an event without a name, so a malformed event cannot slip through a
    // comparison of names.
    static std::vector<std::string> eventNames(const std::vector<json> &events) {
        std::vector<std::string> names;
        for (const auto &e : events) {
            names.push_back(e.at("event").get<std::string>());
        }
        return names;
    }

    test::FakeCountingService service_;
    test::FakeClock clock_;
    // The upload back-off is measured on this clock. Timestamps, session limits and the interval
    // between configuration retries follow clock_, which is why some tests move only one of the
    // two.
    test::FakeClock steady_;
    // Time passes on both clocks alike.
    void advance(int64_t ms) {
        clock_.ms += ms;
        steady_.ms += ms;
    }
    test::ThreadGate gate_;
    std::mutex logMutex_;
    std::vector<std::string> lines_;
    // Declared last, so destroyed first: the client's hooks and its log callback point into the
    // members above.
    std::unique_ptr<Sdk> sdk_;
};

TEST_F(TallyxSdk, AsyncInitBuffersEventsThenDrainsAndUploadsThemWithProjectAndSecret) {
    Sdk &sdk = makeSdk();
    // Set before Init, so that the fetch thread is caught before it sends its request.
    gate_.hold(true);
    const SdkConfig cfg = config();
    ASSERT_TRUE(sdk.Init(cfg));
    EXPECT_EQ(sdk.state(), 1);
    EXPECT_EQ(gate_.heldCount(), 1u);

    json params;
    SetParam(params, "count", 3);
    // The parameters can be given as text or as a document; both forms must end up as plain keys
    // of the event.
    EXPECT_TRUE(sdk.LogEvent("first_event", R"({"k":1})", 0));
    EXPECT_TRUE(sdk.LogEvent("second_event", params, 0));
    // Init's own fetch is still running: the pending events start no second one.
    EXPECT_EQ(gate_.heldCount(), 1u);
    const auto pending = parseAll(sdk.pendingQueueSnapshot());
    ASSERT_EQ(pending.size(), 2u);
    // The project is known only from the configuration, so an event built before it cannot carry
    // one yet.
    EXPECT_FALSE(pending[0].contains("project"));
    EXPECT_TRUE(service_.configRequests().empty());

    gate_.release();
    // After the join the fetch has finished and has moved the pending events on, so state and
    // queues can be read without a race.
    gate_.joinAll();
    EXPECT_EQ(sdk.state(), 2);
    EXPECT_TRUE(sdk.pendingQueueSnapshot().empty());

    const auto configRequests = service_.configRequests();
    ASSERT_EQ(configRequests.size(), 1u);
    EXPECT_EQ(configRequests[0].path, "/r16/sdk/project_config");
    EXPECT_EQ(configRequests[0].headers.at("X-Auth-Token"), cfg.app_key);
    EXPECT_EQ(configRequests[0].headers.at("Content-Type"), "application/json");
    EXPECT_EQ(configRequests[0].body, "{}");
    // This value came with the configuration. A client without one keeps 30000, as
    // ProjectConfigurationValues shows.
    EXPECT_EQ(sdk.sessionContinueMs(), 45000);

    ASSERT_TRUE(sdk.Flush());
    const auto uploads = service_.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    const auto &h = uploads[0].headers;
    EXPECT_EQ(h.at("X-Auth-User"), "upload-user");
    EXPECT_EQ(h.at("X-Auth-Token"), "upload-token");
    EXPECT_EQ(h.at("X-Content-Type"), "application/list");
    EXPECT_EQ(h.at("Content-Type"), "application/json");
    EXPECT_EQ(h.at("X-Content-Encoding"), "gzip");

    // Compression is on by default, so the body has to be unpacked first. Both events travel in
    // one array, in the order they were logged.
    const json batch = json::parse(test::gunzip(uploads[0].body));
    ASSERT_TRUE(batch.is_array());
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0]["event"], "first_event");
    EXPECT_EQ(batch[0]["k"], 1);
    EXPECT_EQ(batch[1]["event"], "second_event");
    EXPECT_EQ(batch[1]["count"], 3);
    for (const auto &e : batch) {
        EXPECT_EQ(e["project"], "quillon_prod");
        EXPECT_EQ(e["secret"], "s3cr3t");
        EXPECT_EQ(e["source"], "app");
        EXPECT_EQ(e["__device_id"], kMachineId);
        EXPECT_EQ(e["__system_type"], "Windows");
        EXPECT_EQ(e["__app_version_code"], "1.2.3");
        // The clock has not been moved, so both events carry exactly the current fake time.
        EXPECT_EQ(e["timestamp"], clock_.ms.load());
        EXPECT_TRUE(e["session_id"].is_string());
        EXPECT_TRUE(isUuidShaped(e["unique_id"]));
        // Nobody has logged in, so the key is left out altogether.
        EXPECT_FALSE(e.contains("uid"));
    }
    EXPECT_TRUE(sdk.sendQueueSnapshot().empty());
}

TEST_F(TallyxSdk, LaunchEventWaitsForTheOnlyStartupFetch) {
    Sdk &sdk = makeSdk();
    SdkConfig cfg = config();
    cfg.log_launch_event = true;
    // Without compression the encoding header is missing too, and the body can be parsed as it is.
    cfg.gzip = false;
    ASSERT_TRUE(sdk.Init(cfg));
    // The launch event needs the project, so it must come out of the same fetch that Init started:
    // one request in all, and the event complete in the first upload.
    gate_.joinAll();
    EXPECT_EQ(service_.configRequests().size(), 1u);
    ASSERT_TRUE(sdk.Flush());
    const auto uploads = service_.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].headers.count("X-Content-Encoding"), 0u);
    const json batch = json::parse(uploads[0].body);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0]["event"], "QUORBEL_launch_app");
    EXPECT_EQ(batch[0]["project"], "quillon_prod");
}

TEST_F(TallyxSdk, FailedUploadPutsTheBatchBackInOrderAndBacksOff) {
    Sdk &sdk = makeSdk();
    SdkConfig cfg = config();
    // Init now fetches on this thread and returns whether that worked. On success events go
    // straight to the send queue, so no gate is needed.
    cfg.async_init = false;
    ASSERT_TRUE(sdk.Init(cfg));
    for (const char *name : {"e1", "e2", "e3"}) {
        ASSERT_TRUE(sdk.LogEvent(name, std::string(), 0));
    }
    service_.setUploadStatus(500);
    EXPECT_FALSE(sdk.Flush());
    // The failed batch was taken out of the queue for the upload and has to come back complete and
    // in its old order.
    EXPECT_THAT(eventNames(parseAll(sdk.sendQueueSnapshot())), ElementsAre("e1", "e2", "e3"));
    EXPECT_EQ(countLines("send events error, cnt: 3 , http_code: 500"), 1u);

    // The collector is down: no new request until the back-off has passed.
    service_.setUploadStatus(204);
    // Waiting out the back-off counts as success: Flush returns true although it sent nothing, so
    // the number of uploads is what shows that no request went out.
    EXPECT_TRUE(sdk.Flush());
    EXPECT_EQ(service_.uploads().size(), 1u);
    // Exactly the first back-off is enough, the end of the wait included.
    advance(Sdk::kUploadBackoffFirstMs);
    ASSERT_TRUE(sdk.LogEvent("e4", std::string(), 0));
    EXPECT_TRUE(sdk.Flush());
    const auto uploads = service_.uploads();
    ASSERT_EQ(uploads.size(), 2u);
    // The body is one array, so parsing it gives a single element, and index 0 picks the batch.
    // The returned events go out ahead of the newer one.
    EXPECT_THAT(eventNames(parseAll({test::gunzip(uploads[1].body)})[0]), ElementsAre("e1", "e2", "e3", "e4"));
    EXPECT_TRUE(sdk.sendQueueSnapshot().empty());
}

TEST_F(TallyxSdk, BackOffGrowsWhileTheCollectorStaysDown) {
    Sdk &sdk = makeSdk();
    SdkConfig cfg = config();
    cfg.async_init = false;
    ASSERT_TRUE(sdk.Init(cfg));
    ASSERT_TRUE(sdk.LogEvent("e1", std::string(), 0));
    service_.setUploadStatus(503);
    EXPECT_FALSE(sdk.Flush()); // failure 1: wait 2 s
    advance(2000);
    EXPECT_FALSE(sdk.Flush()); // failure 2: wait 4 s
    advance(2000);
    // Failure 2 came at 2 s and asks for a wait of 4 s, so the next try is due at 6 s. The clocks
    // stand at 4 s here.
    EXPECT_TRUE(sdk.Flush()); // still waiting
    EXPECT_EQ(service_.uploads().size(), 2u);
    // This brings the clocks to 6 s, and the third request goes out.
    advance(2000);
    EXPECT_FALSE(sdk.Flush());
    EXPECT_EQ(service_.uploads().size(), 3u);
}

TEST_F(TallyxSdk, WallClockSetBackDoesNotHoldUploads) {
    Sdk &sdk = makeSdk();
    SdkConfig cfg = config();
    cfg.async_init = false;
    ASSERT_TRUE(sdk.Init(cfg));
    ASSERT_TRUE(sdk.LogEvent("e1", std::string(), 0));
    service_.setUploadStatus(500);
    EXPECT_FALSE(sdk.Flush());
    service_.setUploadStatus(204);
    // The system time goes back an hour while the back-off runs its 2 s.
    clock_.ms -= 3600 * 1000;
    // One millisecond short of the wait on the steady clock, so the queue must stay as it is. The
    // single millisecond added below completes it.
    steady_.ms += Sdk::kUploadBackoffFirstMs - 1;
    EXPECT_TRUE(sdk.Flush());
    EXPECT_EQ(service_.uploads().size(), 1u);
    steady_.ms += 1;
    EXPECT_TRUE(sdk.Flush());
    EXPECT_EQ(service_.uploads().size(), 2u);
    EXPECT_TRUE(sdk.sendQueueSnapshot().empty());

    // And a clock set forward does not cut the back-off short.
    ASSERT_TRUE(sdk.LogEvent("e2", std::string(), 0));
    service_.setUploadStatus(500);
    // The successful upload before ended the earlier back-off, so this failure begins a new one.
    // The steady clock then stands still, and the hour added to the wall clock must not open the
    // way for a fourth upload.
    EXPECT_FALSE(sdk.Flush());
    clock_.ms += 3600 * 1000;
    EXPECT_TRUE(sdk.Flush());
    EXPECT_EQ(service_.uploads().size(), 3u);
}

TEST_F(TallyxSdk, BadConfigurationGivesFourAttemptsThenOneRetryPerInterval) {
    Sdk &sdk = makeSdk();
    json data = service_.goodConfig();
    // The answer is valid JSON with status 200 but lacks a required key, so each attempt fails
    // while reading the configuration, not in the transfer.
    data.erase("kestrin_url");
    service_.setConfigResponse(200, json{{"data", data}}.dump());
    SdkConfig cfg = config();
    cfg.async_init = false;
    EXPECT_FALSE(sdk.Init(cfg));
    // One fetch makes up to four attempts, and each failed one logs its own line.
    EXPECT_EQ(service_.configRequests().size(), 4u);
    EXPECT_EQ(countLines("get project config failed, e:"), 4u);
    EXPECT_EQ(countLines("Init: sync GetProjectConfig failed, events will buffer in pending queue"), 1u);
    // A failed fetch leaves the client initialised but without configuration, so it still takes
    // events into the pending queue.
    EXPECT_EQ(sdk.state(), 1);

    // The first pending event starts one retry (4 more attempts) ...
    ASSERT_TRUE(sdk.LogEvent("e1", std::string(), 0));
    // The retry runs on a thread from the gate; its four attempts are complete only after the
    // join, 4 + 4 = 8.
    gate_.joinAll();
    EXPECT_EQ(service_.configRequests().size(), 8u);
    EXPECT_EQ(countLines("GetProjectConfig retry failed"), 1u);
    // ... and further events within the interval start none.
    clock_.ms += 29999;
    ASSERT_TRUE(sdk.LogEvent("e2", std::string(), 0));
    gate_.joinAll();
    EXPECT_EQ(service_.configRequests().size(), 8u);

    // Once the interval has passed the next event retries, now successfully.
    service_.setConfigResponse(200, json{{"data", service_.goodConfig()}}.dump());
    clock_.ms += 1;
    ASSERT_TRUE(sdk.LogEvent("e3", std::string(), 0));
    gate_.joinAll();
    // A successful attempt ends the fetch, so only one request is added: 8 + 1 = 9.
    EXPECT_EQ(service_.configRequests().size(), 9u);
    EXPECT_EQ(sdk.state(), 2);
    const auto queued = parseAll(sdk.sendQueueSnapshot());
    // The events that waited through both failures come first, and all three received project and
    // secret as they left the pending queue.
    EXPECT_THAT(eventNames(queued), ElementsAre("e1", "e2", "e3"));
    for (const auto &e : queued) {
        EXPECT_EQ(e["project"], "quillon_prod");
        EXPECT_EQ(e["secret"], "s3cr3t");
    }
}

TEST_F(TallyxSdk, AThreadThatCannotStartRaisesItsSystemError) {
    SdkHooks h = hooks();
    // Stands for a system that has no thread left to give: each attempt to start one throws.
    h.startThread = [](std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    sdk_ = std::make_unique<Sdk>(h);
    Sdk &sdk = *sdk_;
    try {
        sdk.Init(config());
        // Reached only if Init swallowed the error, which the caller must get to see with its code
        // unchanged.
        ADD_FAILURE() << "Init returned";
    } catch (const std::system_error &e) {
        EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
    }
    EXPECT_EQ(countLines("sdk init returning (async)"), 0u);

    // The failed start left no fetch marked as running: once the interval has
    // passed, the next event tries a retry, and its own entry point logs the failure.
    clock_.ms += 30000;
    EXPECT_FALSE(sdk.LogEvent("e1", std::string(), 0));
    EXPECT_EQ(countLines("ERROR: Sdk::LogEvent() exception: e1 "), 1u);
    // Neither the start nor the retry got as far as a thread, so no request was made.
    EXPECT_EQ(service_.configRequests().size(), 0u);
}

// The threads the client starts by itself (no test hook) are its own: when
// it is gone they have ended, their thread-local objects included. Each
// background thread that logs gets a thread-local mark whose destructor takes
// a moment: a thread merely left to run out would still be in it.
TEST_F(TallyxSdk, TheThreadsItStartsItselfHaveEndedWhenItIsGone) {
    struct EndMark {
        std::atomic<int> *ended = nullptr;
        // Runs when the thread that owns the mark ends. The test thread's mark keeps a null
        // pointer, so it neither sleeps nor counts.
        ~EndMark() {
            if (ended) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ++*ended;
            }
        }
    };
    const std::thread::id testThread = std::this_thread::get_id();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::atomic<int> started{0};
        std::atomic<int> ended{0};
        SdkHooks h = hooks();
        // Without this hook the client starts and ends its threads by itself, which is what is
        // tested here; the gate plays no part.
        h.startThread = nullptr;
        auto sdk = std::make_unique<Sdk>(h);
        SdkConfig cfg = config();
        // Odd rounds also give each event a thread, so both kinds of background thread are
        // covered.
        cfg.async_enqueue = round % 2 == 1;
        cfg.log_callback = [&](Logger::LogLevel, const std::string &) {
            thread_local EndMark mark;
            // A null pointer means this thread has not been counted yet, so each background thread
            // adds one to started however many lines it logs.
            if (std::this_thread::get_id() != testThread && !mark.ended) {
                mark.ended = &ended;
                ++started;
            }
        };
        ASSERT_TRUE(sdk->Init(cfg));
        // Enqueued on threads of their own when asked to, and the first
        // fetch may still run.
        EXPECT_TRUE(sdk->LogEvent("e1", std::string(), 0));
        EXPECT_TRUE(sdk->LogEvent("e2", std::string(), 0));
        // The counts are compared right after this. A thread not waited for would still be in the
        // 20 ms of its mark, and ended would fall short of started.
        sdk.reset();
        EXPECT_GE(started.load(), 1);
        EXPECT_EQ(ended.load(), started.load());
        // The sink refers to variables of this round, so it is withdrawn before they go out of
        // scope.
        Logger::instance().setFormattedSink({});
    }
}

// A configuration fetch that succeeds while the client is being destroyed
// (its timer already stopped) starts no new timer on the dying client.
TEST_F(TallyxSdk, AFetchEndingDuringDestructionStartsNoTimer) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        Sdk &sdk = makeSdkWithTimerAndNoConfiguration();
        // The retry is held until the destructor has stopped the timer.
        service_.setConfigResponse(200, json{{"data", service_.goodConfig()}}.dump());
        // Held before the event is logged: the 30000 added below make a retry due, and its thread
        // then stops at the gate with a good answer waiting at the service.
        gate_.hold(true);
        clock_.ms += 30000;
        ASSERT_TRUE(sdk.LogEvent("e1", std::string(), 0));
        ASSERT_EQ(gate_.heldCount(), 1u);
        // Destroyed on a thread of its own, so that this one can watch the timer stop and open the
        // gate in the middle of the destruction.
        std::thread destroy([this] { sdk_.reset(); });
        while (sdk.timerRunning()) {
            std::this_thread::yield();
        }
        // From here on the fetch succeeds on a client that has already stopped its timer, the
        // moment at which a new one could be started by mistake.
        gate_.release();
        destroy.join();
        gate_.joinAll();
    }
}

// Shutdown ends the timer and starts no thread afterwards (a due retry, an
// event handed to its own thread is queued on the caller's instead); the
// next Init starts afresh.
TEST_F(TallyxSdk, ShutdownEndsItsThreadsUntilTheNextInit) {
    Sdk &sdk = makeSdkWithTimerAndNoConfiguration();
    sdk.Shutdown();
    EXPECT_FALSE(sdk.timerRunning());

    clock_.ms += 30000;
    // A retry is due and the event would normally start one. After Shutdown it is still accepted,
    // but it must not start a thread.
    EXPECT_TRUE(sdk.LogEvent("e1", std::string(), 0));
    // The timer's thread does not pass through the gate: it has already run by now, and the count
    // is still 0.
    EXPECT_EQ(gate_.startedCount(), 0u);
    EXPECT_FALSE(sdk.timerRunning());

    service_.setConfigResponse(200, json{{"data", service_.goodConfig()}}.dump());
    SdkConfig cfg = timerConfig();
    // With this setting an event normally gets its own thread, so e2 below shows that it is queued
    // on the calling thread once the client is shut down.
    cfg.async_enqueue = true;
    ASSERT_TRUE(sdk.Init(cfg));
    EXPECT_TRUE(sdk.timerRunning());
    sdk.Shutdown();
    EXPECT_TRUE(sdk.LogEvent("e2", std::string(), 0));
    EXPECT_EQ(gate_.startedCount(), 0u);
    // Asks only that e2 is there, because e1, which the second Init took out of the pending queue,
    // may or may not still be beside it.
    EXPECT_THAT(eventNames(parseAll(sdk.sendQueueSnapshot())), Contains("e2"));
}

TEST_F(TallyxSdk, RegionOfTheAppKeyChoosesThePrefix) {
    for (uint8_t region : {0, 1, 16}) {
        // A new client for each region, all on the same service, so the last recorded request
        // belongs to this one.
        Sdk sdk(hooks());
        SdkConfig cfg = config(region);
        cfg.async_init = false;
        EXPECT_TRUE(sdk.Init(cfg)) << int(region);
        EXPECT_EQ(service_.configRequests().back().path, "/r" + std::to_string(region) + "/sdk/project_config");
    }
    const size_t before = service_.configRequests().size();
    struct Refused {
        std::string key;
        std::string message;
    };
    // 0x90 is 0x80 + 0x10, so it is region 16 with the top bit set and must not be mistaken for
    // 16. The last key starts with a character outside the base64 alphabet, which ends the
    // decoding before the first byte.
    const Refused refused[] = {
        {test::makeAppKey(2), "decode app_key failed, e: [tallyx] decode app_key error"},
        {test::makeAppKey(0x90), "decode app_key failed, e: [tallyx] decode app_key error"},
        {"=" + test::makeAppKey(0), "app_key decode result is empty"},
    };
    for (const auto &r : refused) {
        Sdk sdk(hooks());
        SdkConfig cfg = config();
        cfg.app_key = r.key;
        cfg.async_init = false;
        EXPECT_FALSE(sdk.Init(cfg)) << r.key;
        // The log holds the lines of all the clients, and two keys give the same message, so only
        // a lower bound can be checked.
        EXPECT_GE(countLines(r.message), 1u) << r.key;
    }
    // A key that is refused must stop Init before it sends anything.
    EXPECT_EQ(service_.configRequests().size(), before);
    EXPECT_THROW(Sdk().apiPrefixForRegion(2), std::runtime_error);
    EXPECT_EQ(Sdk().apiPrefixForRegion(16), ""); // no host is built in; the deployment file names them
}

TEST_F(TallyxSdk, ProjectConfigurationValues) {
    struct Case {
        json interval;
        int status;
        bool ok;
        int64_t sessionMs;
    };
    // Seconds become milliseconds after the fraction is cut: 1.9 gives 1 and then 1000. A bool
    // counts as a number, a string does not, and the refused one leaves the default of 30000. In
    // the last row a good body is accepted in spite of its status 500.
    const Case cases[] = {
        {45, 200, true, 45000},    {1.9, 200, true, 1000}, {true, 200, true, 1000},
        {"45", 200, false, 30000}, {45, 500, true, 45000},
    };
    for (const auto &c : cases) {
        json data = service_.goodConfig();
        data["session_continue_interval"] = c.interval;
        service_.setConfigResponse(c.status, json{{"data", data}}.dump());
        Sdk sdk(hooks());
        SdkConfig cfg = config();
        cfg.async_init = false;
        EXPECT_EQ(sdk.Init(cfg), c.ok) << c.interval.dump();
        EXPECT_EQ(sdk.sessionContinueMs(), c.sessionMs) << c.interval.dump();
    }
    EXPECT_GE(countLines("type must be number, but is string"), 1u);
    // The text cannot be parsed at all, as opposed to the row above with one value of the wrong
    // type.
    service_.setConfigResponse(200, "not json");
    Sdk sdk(hooks());
    SdkConfig cfg = config();
    cfg.async_init = false;
    EXPECT_FALSE(sdk.Init(cfg));
}

// Adds a client that is held before its configuration arrives. No event leaves the pending queue
// until a test releases the gate or the teardown does.
class TallyxSdkEvents : public TallyxSdk {
protected:
    // A client whose configuration has not arrived: events stay readable in the pending queue.
    Sdk &pendingSdk() {
        Sdk &sdk = makeSdk();
        gate_.hold(true);
        EXPECT_TRUE(sdk.Init(config()));
        return sdk;
    }
    // Needs at least one pending event and a client made by makeSdk, since it takes the last
    // element without asking whether there is one.
    json lastPending() { return json::parse(sdk_->pendingQueueSnapshot().back()); }
};

TEST_F(TallyxSdkEvents, OrdinaryEventCarriesIdentitySessionAndParameters) {
    Sdk &sdk = pendingSdk();
    json common;
    SetParam(common, "vrel_platform", 1);
    SetParam(common, "source", "web");
    // Set here so that the null in the event below has something to remove.
    SetParam(common, "dropped", "x");
    sdk.SetCommonParams(common);
    // Event parameters are laid over the common ones, and a null deletes the key instead of being
    // sent.
    ASSERT_TRUE(sdk.LogEvent("click", R"({"timestamp":5,"dropped":null,"list":["a","b"]})", 0));
    const json e = lastPending();
    EXPECT_EQ(e["vrel_platform"], 1);
    EXPECT_EQ(e["source"], "web"); // a common parameter may replace "source"
    EXPECT_EQ(e["timestamp"], 5);  // an event parameter may replace "timestamp"
    EXPECT_FALSE(e.contains("dropped"));
    EXPECT_EQ(e["list"], json::array({"a", "b"}));
    EXPECT_EQ(e["__system_type"], "Windows");
    EXPECT_EQ(e["session_id"], sdk.sessionId());
    // Keys come out in byte order: "__" keys first.
    const std::string text = sdk.pendingQueueSnapshot().back();
    // An underscore is byte 95 and a small e is 101, so the key with the underscores sorts first.
    EXPECT_LT(text.find("\"__app_version_code\""), text.find("\"event\""));
}

TEST_F(TallyxSdkEvents, ReservedKeysCannotBeReplacedOrDeleted) {
    Sdk &sdk = pendingSdk();
    // This queues an event of its own, so the one under test is the last in the queue, not the
    // only one.
    sdk.Login("user-1");
    json common;
    SetParam(common, "__device_id", "forged");
    SetParam(common, "keep", "yes");
    sdk.SetCommonParams(common);
    // Tries both ways on the reserved keys, another value and a null. None may take effect, while
    // the harmless common parameter still gets through.
    ASSERT_TRUE(sdk.LogEvent(
        "click", R"({"uid":null,"session_id":null,"event":"other","unique_id":"u","project":"p","secret":null})", 0));
    const json e = lastPending();
    EXPECT_EQ(e["__device_id"], kMachineId);
    EXPECT_EQ(e["uid"], "user-1");
    EXPECT_EQ(e["event"], "click");
    EXPECT_TRUE(e["session_id"].is_string());
    EXPECT_TRUE(isUuidShaped(e["unique_id"]));
    EXPECT_FALSE(e.contains("project")); // still pending: added when drained
    EXPECT_EQ(e["keep"], "yes");
    EXPECT_GE(countLines("Parameter key 'project' is reserved, ignored"), 1u);

    gate_.release();
    gate_.joinAll();
    // The value "p" given by the caller was dropped when the event was built, so the drain adds
    // the project from the configuration. The click is still the last event.
    const json sent = parseAll(sdk.sendQueueSnapshot()).back();
    EXPECT_EQ(sent["project"], "quillon_prod");
    EXPECT_EQ(sent["secret"], "s3cr3t");
}

TEST_F(TallyxSdkEvents, ParametersThatAreNotAnObjectAreRefused) {
    Sdk &sdk = pendingSdk();
    const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    // The object is one level and the 64 arrays make 65, just over the limit of 64. The text above
    // goes far beyond it, so both must be refused by the count of levels.
    const std::string justTooDeep = "{\"a\":" + std::string(64, '[') + std::string(64, ']') + "}";
    // Eight texts, and each has to leave exactly one parse error in the log: the eight counted
    // below.
    for (const std::string &params : {std::string("[1]"), std::string("5"), std::string("null"), std::string("[]"),
                                      std::string("\"text\""), std::string("{bad"), deep, justTooDeep}) {
        EXPECT_FALSE(sdk.LogEvent("click", params, 0)) << params.substr(0, 20);
    }
    // Every refusal, whether the text is no JSON, has no keys to list or nests
    // too deep to be merged, is a parse error.
    EXPECT_EQ(countLines("ERROR: Sdk::BuildEventJson() json parse error: "), 8u);
    EXPECT_EQ(countLines("params nest deeper than 64 levels"), 2u);
    EXPECT_TRUE(sdk.pendingQueueSnapshot().empty());
    EXPECT_TRUE(sdk.LogEvent("click", "{}", 0));
    // An empty text means no parameters and is accepted, unlike the text null in the list above.
    EXPECT_TRUE(sdk.LogEvent("click", "", 0));
    EXPECT_EQ(sdk.pendingQueueSnapshot().size(), 2u);
    // Common parameters that are no object must not spoil later events: the event is still built,
    // as an object.
    sdk.SetCommonParams(json::array({1}));
    EXPECT_TRUE(sdk.LogEvent("click", "", 0));
    EXPECT_TRUE(lastPending().is_object());
}

TEST_F(TallyxSdkEvents, InvalidUtf8IsReplacedNotThrown) {
    Sdk &sdk = pendingSdk();
    json params;
    // The literal is split because a b right after \xff would be read as part of the hex escape.
    // The byte 0xff occurs nowhere in valid UTF-8.
    SetParam(params, "name",
             std::string("a\xff"
                         "b"));
    // The three bytes are the replacement character U+FFFD, put in place of the single bad byte.
    EXPECT_EQ(ParamsToText(params), "{\"name\":\"a\xef\xbf\xbd"
                                    "b\"}");
    ASSERT_TRUE(sdk.LogEvent("doc_form", params, 0));
    EXPECT_EQ(lastPending()["name"], "a\xef\xbf\xbd"
                                     "b");
    // 0xc3 announces a second byte that does not follow. Only this one is replaced, so the quote
    // after it still ends the string and the text can be parsed.
    ASSERT_TRUE(sdk.LogEvent("text_form", std::string("{\"name\":\"c\xc3\"}"), 0));
    EXPECT_EQ(lastPending()["name"], "c\xef\xbf\xbd");
    // Event texts escape non-ASCII characters.
    EXPECT_THAT(sdk.pendingQueueSnapshot().back(), HasSubstr("\\ufffd"));
}

TEST_F(TallyxSdkEvents, ProfileEventCarriesPropertiesOnly) {
    Sdk &sdk = pendingSdk();
    json common;
    SetParam(common, "vrel_platform", 1);
    sdk.SetCommonParams(common);
    // The parameters go under one key instead of beside the others, and session, system and common
    // parameters are left out.
    ASSERT_TRUE(sdk.LogUserProfileEvent("profile", R"({"level":3})", 0));
    const json e = lastPending();
    EXPECT_EQ(e["__properties"], json({{"level", 3}}));
    EXPECT_FALSE(e.contains("__system_type"));
    EXPECT_FALSE(e.contains("session_id"));
    EXPECT_FALSE(e.contains("vrel_platform"));
    // Unlike LogEvent, a profile event has nothing to say without parameters, so the empty text is
    // refused and logged.
    EXPECT_FALSE(sdk.LogUserProfileEvent("profile", "", 0));
    EXPECT_EQ(countLines("params is empty"), 1u);
}

TEST_F(TallyxSdkEvents, NameAndKeyChecksWarnButSend) {
    Sdk &sdk = pendingSdk();
    // The pattern allows one letter and up to 99 characters after it, so 101 is one too many.
    const std::string longName(101, 'a');
    for (const std::string &name : {std::string("1abc"), std::string("a-b"), longName}) {
        EXPECT_TRUE(sdk.LogEvent(name, "", 0));
        EXPECT_EQ(countLines("Event name '" + name + "' should match re '^[a-zA-Z][a-zA-Z0-9_]{0,99}$'"), 1u);
    }
    EXPECT_TRUE(sdk.LogEvent("quorbel_test", "", 0));
    EXPECT_EQ(countLines("Event name 'quorbel_test' should not starts with 'quorbel_'"), 1u);
    // Taken before the next two events, neither of which may add a warning: the refused prefix is
    // in small letters, and these names are in capitals.
    const size_t warnings = countLines("WARNING");
    EXPECT_TRUE(sdk.LogEvent("QUORBEL_launch_app", R"({"__x":1})", 0));
    EXPECT_TRUE(sdk.LogEvent("QUORBEL", "", 0));
    EXPECT_EQ(countLines("WARNING"), warnings);
    // Both keys break the rules for names and are warned about once each, but they are sent all
    // the same.
    EXPECT_TRUE(sdk.LogEvent("ok", R"({"_x":1,"9x":2})", 0));
    EXPECT_EQ(countLines("Parameter key '_x'"), 1u);
    EXPECT_EQ(countLines("Parameter key '9x'"), 1u);
    EXPECT_EQ(lastPending()["9x"], 2);
}

TEST_F(TallyxSdk, EventsBeforeInitAreDropped) {
    Sdk &sdk = makeSdk();
    // The other tests get this from Init. Here no Init runs, so the test connects the logger to
    // the fixture by hand to see the lines about dropped events.
    Logger::instance().setOutput(Logger::FormattedCallback);
    Logger::instance().setMinLevel(Logger::DEBUG);
    Logger::instance().setFormattedSink(config().log_callback);
    EXPECT_FALSE(sdk.LogEvent("early", "", 0));
    EXPECT_FALSE(sdk.LogUserProfileEvent("early", "{}", 0));
    EXPECT_EQ(countLines("LogEvent called before Init(), dropped: early"), 1u);
    EXPECT_EQ(countLines("LogUserProfileEvent called before Init(), dropped: early"), 1u);
    // With nothing queued there is nothing to fail, so Flush reports success even before Init.
    EXPECT_TRUE(sdk.Flush());
}

TEST_F(TallyxSdkEvents, SessionsSuspendAndResumeOnTheClock) {
    Sdk &sdk = pendingSdk();
    const std::string first = sdk.sessionId();
    ASSERT_TRUE(isUuidShaped(first));
    sdk.SuspendSession();
    // The configuration is held back, so the default limit of 30000 applies: 29000 keeps the
    // session, and the 30001 of the second pause ends it.
    clock_.ms += 29000;
    sdk.ResumeSession();
    EXPECT_EQ(sdk.sessionId(), first);

    sdk.SuspendSession();
    clock_.ms += 30001;
    ASSERT_TRUE(sdk.LogEvent("while_suspended", "", 0));
    // The session has run out and none has begun yet, so the key is present but null until
    // ResumeSession makes a new id.
    EXPECT_TRUE(lastPending()["session_id"].is_null());
    sdk.ResumeSession();
    EXPECT_TRUE(isUuidShaped(sdk.sessionId()));
    EXPECT_NE(sdk.sessionId(), first);
}

TEST_F(TallyxSdkEvents, LoginAnnouncesEachChangeOnce) {
    Sdk &sdk = pendingSdk();
    // Nobody is logged in, so this succeeds without an event, as does the second login of u1. That
    // leaves three: u1, u2 and the logout.
    EXPECT_TRUE(sdk.Logout());
    EXPECT_TRUE(sdk.Login("u1"));
    EXPECT_TRUE(sdk.Login("u1"));
    EXPECT_TRUE(sdk.Login("u2"));
    EXPECT_TRUE(sdk.Logout());
    const auto events = parseAll(sdk.pendingQueueSnapshot());
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["uid"], "u1");
    EXPECT_EQ(events[1]["uid"], "u2");
    // The logout is announced after the user has been removed, so its event names none.
    EXPECT_FALSE(events[2].contains("uid"));
    for (const auto &e : events) {
        EXPECT_EQ(e["event"], "QUORBEL_change_user");
    }
}

TEST_F(TallyxSdk, DataFileKeepsDeviceIdAndInitTimestampAcrossClients) {
    const auto dir = quillon::test::makeTempDir("client");
    const std::string path = (dir / "tallyx.data").string();
    const int64_t firstRun = clock_.ms.load();
    {
        Sdk sdk(hooks());
        SdkConfig cfg = config();
        cfg.data_file_path = path;
        // Held so that the event logged below is still in the pending queue when its timestamp is
        // read.
        gate_.hold(true);
        ASSERT_TRUE(sdk.Init(cfg));
        EXPECT_EQ(sdk.deviceId(), kMachineId);
        EXPECT_EQ(sdk.initTimestamp(), firstRun);
        ASSERT_TRUE(sdk.LogEvent("e", "", 0));
        EXPECT_EQ(json::parse(sdk.pendingQueueSnapshot().back())["__init_timestamp"], firstRun);
        // The client is destroyed at the end of this scope, so the fetch is let go first.
        gate_.release();
    }
    std::ifstream in(path);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_THAT(content, HasSubstr("[runtime_data]"));
    EXPECT_THAT(content, HasSubstr(std::string("device_id=") + kMachineId));
    EXPECT_THAT(content, HasSubstr("init_timestamp=" + std::to_string(firstRun)));

    // One day later, so a timestamp made anew would differ from the stored one.
    clock_.ms += 86'400'000;
    {
        SdkHooks h = hooks();
        // The stored id wins over the machine's, so this one must not show up anywhere.
        h.machineId = [] { return std::string("RD-not-used"); };
        Sdk sdk(h);
        SdkConfig cfg = config();
        cfg.data_file_path = path;
        ASSERT_TRUE(sdk.Init(cfg));
        EXPECT_EQ(sdk.deviceId(), kMachineId);
        EXPECT_EQ(sdk.initTimestamp(), firstRun);
    }
    // A different configured id rewrites both keys.
    {
        Sdk sdk(hooks());
        SdkConfig cfg = config();
        cfg.data_file_path = path;
        cfg.device_id = "configured-device";
        ASSERT_TRUE(sdk.Init(cfg));
        EXPECT_EQ(sdk.deviceId(), "configured-device");
        // The new id counts as a new device, whose first run is now; the old timestamp does not
        // carry over.
        EXPECT_EQ(sdk.initTimestamp(), clock_.ms.load());
    }
    gate_.joinAll();
}

TEST_F(TallyxSdk, DataFileEdgeCases) {
    const auto dir = quillon::test::makeTempDir("client");
    const std::string path = (dir / "tallyx.data").string();
    {
        std::ofstream out(path);
        // The timestamp is no number and reads as 0, which stands for none, so the event leaves
        // the key out. The other section must still be in the file afterwards.
        out << "[other]\r\nkeep=1\r\n[runtime_data]\r\ndevice_id=stored-id\r\ninit_timestamp=abc\r\n";
    }
    {
        Sdk sdk(hooks());
        SdkConfig cfg = config();
        cfg.data_file_path = path;
        // Held, so that the event is still pending when it is looked at.
        gate_.hold(true);
        ASSERT_TRUE(sdk.Init(cfg));
        EXPECT_EQ(sdk.deviceId(), "stored-id");
        EXPECT_EQ(sdk.initTimestamp(), 0);
        ASSERT_TRUE(sdk.LogEvent("e", "", 0));
        const auto pending = sdk.pendingQueueSnapshot();
        ASSERT_FALSE(pending.empty());
        EXPECT_FALSE(json::parse(pending.back()).contains("__init_timestamp"));
        gate_.release();
    }
    std::ifstream in(path);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_THAT(content, HasSubstr("keep=1"));
    // A timestamp that cannot be read is passed over without an error in the log.
    EXPECT_EQ(countLines("ERROR"), 0u);

    // No data file: nothing is written, the machine id is used.
    Sdk sdk(hooks());
    ASSERT_TRUE(sdk.Init(config()));
    EXPECT_EQ(sdk.deviceId(), kMachineId);
    // Without a file there is nowhere to remember the first run, so no timestamp is set.
    EXPECT_EQ(sdk.initTimestamp(), 0);
    gate_.joinAll();
}

TEST_F(TallyxSdk, DataFileOverOneMebibyteIsSetAsideAndAFreshOneWritten) {
    const auto dir = quillon::test::makeTempDir("client");
    const std::string path = (dir / "tallyx.data").string();
    const std::string head = "[runtime_data]\r\ndevice_id=stored-id\r\n";
    // The limit itself is still accepted; one byte more is not.
    for (const uintmax_t size : {Sdk::kMaxDataFileBytes, Sdk::kMaxDataFileBytes + 1}) {
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            // The filler makes up for the head and the two bytes of the last line end, so the file
            // is exactly size bytes long.
            out << head << std::string(size - head.size() - 2, ';') << "\r\n";
        }
        ASSERT_EQ(std::filesystem::file_size(path), size);
        Sdk sdk(hooks());
        SdkConfig cfg = config();
        cfg.data_file_path = path;
        ASSERT_TRUE(sdk.Init(cfg));
        if (size <= Sdk::kMaxDataFileBytes) {
            EXPECT_EQ(sdk.deviceId(), "stored-id");
            EXPECT_FALSE(std::filesystem::exists(path + ".bad"));
            continue;
        }
        // The stored id is in the file but must not be used, since the file is refused as a whole.
        // It is kept beside the new one under another name, with its full length.
        EXPECT_EQ(sdk.deviceId(), kMachineId);
        EXPECT_EQ(std::filesystem::file_size(path + ".bad"), size);
        // The new file holds only the client's own few keys, so it is small.
        EXPECT_LT(std::filesystem::file_size(path), 200u);
        EXPECT_EQ(countLines("data file over 1 MiB refused:"), 1u);
    }
    gate_.joinAll();
}

TEST_F(TallyxSdk, WarningReachesTheOnlineLogCallbackAsAJsonRecord) {
    std::mutex m;
    std::vector<std::string> records;
    Sdk &sdk = makeSdk();
    SdkConfig cfg = config();
    // Leaves out the debug line logged below, and with it the client's own lines under WARNING.
    cfg.log_level = Logger::WARNING;
    cfg.log_output = Logger::MessageCallback;
    cfg.online_log_callback = [&](const std::string &record) {
        std::lock_guard<std::mutex> lock(m);
        records.push_back(record);
    };
    // With the fetch held, none of its log lines can get among the records, so the count is exact.
    gate_.hold(true);
    ASSERT_TRUE(sdk.Init(cfg));
    ASSERT_TRUE(sdk.LogEvent("1abc", "", 0));
    Logger::instance().debug("never delivered");
    sdk.Login("user-7");
    Logger::instance().error("after login");

    std::lock_guard<std::mutex> lock(m);
    // One record for the bad event name and one for the error. The login and the debug line give
    // none.
    ASSERT_EQ(records.size(), 2u);
    const json first = json::parse(records[0]);
    EXPECT_EQ(first["level"], "WARNING");
    EXPECT_EQ(first["source"], "tallyx-sdk");
    EXPECT_EQ(first["message"], "Event name '1abc' should match re '^[a-zA-Z][a-zA-Z0-9_]{0,99}$'");
    EXPECT_EQ(first["extra"]["sdk_version"], "2.2.2");
    EXPECT_EQ(first["extra"]["app_key"], cfg.app_key);
    EXPECT_EQ(first["extra"]["device_id"], kMachineId);
    EXPECT_EQ(first["extra"]["local_time"].get<std::string>().size(), 19u);
    // This record was made before the login. The second one has the user, so the extra values are
    // taken when the line is logged, not at Init.
    EXPECT_FALSE(first["extra"].contains("uid"));
    const json second = json::parse(records[1]);
    EXPECT_EQ(second["level"], "ERROR");
    EXPECT_EQ(second["extra"]["uid"], "user-7");
    // Keys in byte order, compact.
    EXPECT_EQ(records[0].rfind("{\"extra\":{\"app_key\":", 0), 0u);
}

TEST_F(TallyxSdk, PendingOverflowDropsTheOldestWithARateLimitedWarning) {
    Sdk &sdk = makeSdk();
    SdkConfig cfg = config();
    cfg.max_pending = 5;
    gate_.hold(true);
    ASSERT_TRUE(sdk.Init(cfg));
    // Six events for five places: e0 is dropped and reported at once.
    for (int i = 0; i < 6; ++i) {
        sdk.LogEvent("e" + std::to_string(i), "", 0);
    }
    EXPECT_THAT(eventNames(parseAll(sdk.pendingQueueSnapshot())), ElementsAre("e1", "e2", "e3", "e4", "e5"));
    EXPECT_EQ(countLines("pending_queue_ overflow, dropped 1 oldest events"), 1u);
    // Three more are dropped within the interval. They are counted but not reported.
    for (int i = 0; i < 3; ++i) {
        sdk.LogEvent("f", "", 0);
    }
    EXPECT_EQ(countLines("pending_queue_ overflow"), 1u);
    // The interval is over, so the event after this is reported with the silent ones: 3 + 1 = 4.
    clock_.ms += 30000;
    sdk.LogEvent("g", "", 0);
    EXPECT_EQ(countLines("pending_queue_ overflow, dropped 4 oldest events"), 1u);
}

TEST_F(TallyxSdk, SendQueueKeepsTheNewestAndAFailedBatchReturnsAhead) {
    Sdk &sdk = makeSdk();
    SdkConfig cfg = config();
    cfg.async_init = false;
    cfg.max_send_queue = 5;
    ASSERT_TRUE(sdk.Init(cfg));
    // Seven events for five places, put straight into the send queue: a0 and a1, the oldest, have
    // to go.
    for (int i = 0; i < 7; ++i) {
        sdk.EventEnqueue(json{{"event", "a" + std::to_string(i)}}.dump(), false);
    }
    EXPECT_THAT(eventNames(parseAll(sdk.sendQueueSnapshot())), ElementsAre("a2", "a3", "a4", "a5", "a6"));

    // While an upload of five runs, four newer events arrive; the upload fails.
    service_.blockUploads();
    service_.setUploadStatus(500);
    std::thread flusher([&] { EXPECT_FALSE(sdk.Flush()); });
    // Without this wait the second Flush might be the one that uploads, and the flusher the one
    // that is skipped.
    ASSERT_TRUE(service_.waitForUploadStarted(1));
    EXPECT_TRUE(sdk.Flush()); // another flush is running: skipped
    for (int i = 0; i < 4; ++i) {
        sdk.EventEnqueue(json{{"event", "b" + std::to_string(i)}}.dump(), false);
    }
    service_.unblockUploads();
    flusher.join();
    // The batch goes back in front, which would make 5 + 4 = 9. Only the first five are kept, so
    // here the newer b events give way, while plain enqueueing drops the oldest.
    EXPECT_THAT(eventNames(parseAll(sdk.sendQueueSnapshot())), ElementsAre("a2", "a3", "a4", "a5", "a6"));
    EXPECT_EQ(service_.uploads().size(), 1u);
}

TEST_F(TallyxSdk, EventBuiltBeforeTheConfigurationGetsProjectAndSecretWhenSent) {
    Sdk &sdk = makeSdk();
    SdkConfig cfg = config();
    cfg.async_init = false;
    ASSERT_TRUE(sdk.Init(cfg));
    // An event text built while the client was not ready, dispatched just after it became ready.
    sdk.DispatchEvent(json{{"event", "late"}, {"source", "app"}}.dump(), false, false);
    // The text went in with neither project nor secret, so both must have been added on its way to
    // the send queue.
    const json e = parseAll(sdk.sendQueueSnapshot()).back();
    EXPECT_EQ(e["event"], "late");
    EXPECT_EQ(e["project"], "quillon_prod");
    EXPECT_EQ(e["secret"], "s3cr3t");
}

TEST_F(TallyxSdk, SendNowFlushesAtOnceAndTheTimerFlushesTheRest) {
    Sdk &sdk = makeSdk();
    SdkConfig cfg = config();
    cfg.async_init = false;
    ASSERT_TRUE(sdk.Init(cfg));
    // A last argument of 1 uploads before LogEvent returns. The -1 below only queues the event and
    // leaves it to the timer.
    ASSERT_TRUE(sdk.LogEvent("now", "", 1));
    EXPECT_EQ(service_.uploads().size(), 1u);
    ASSERT_TRUE(sdk.LogEvent("later", "", -1));
    EXPECT_EQ(service_.uploads().size(), 1u);

    // Init is called again on the running client, with "later" still in the send queue, so that
    // the new timer has something to upload.
    cfg.enable_timer = true;
    cfg.timer_interval_ms = 10;
    ASSERT_TRUE(sdk.Init(cfg));
    EXPECT_TRUE(sdk.timerRunning());
    // A real clock is needed here, since the fake ones stand still. The limit only keeps a broken
    // timer from hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (service_.uploads().size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(service_.uploads().size(), 2u);
    sdk.StopTimer();
    EXPECT_FALSE(sdk.timerRunning());
}

// The timer uploads what the front end did not: while nothing waits in the
// send queue it does not run (an idle program is not woken every interval);
// an event left queued, or a batch whose upload failed, brings it back.
TEST_F(TallyxSdk, TheTimerSleepsWhileNothingIsQueuedAndWakesForWhatIs) {
    Sdk &sdk = makeSdk();
    SdkConfig cfg = config();
    cfg.async_init = false;
    cfg.enable_timer = true;
    cfg.timer_interval_ms = 5;
    ASSERT_TRUE(sdk.Init(cfg));
    ASSERT_TRUE(sdk.timerRunning());
    // Polls until the condition holds or 10 s are over, then asks once more, so that a success at
    // the last moment still counts.
    const auto waitFor = [](const std::function<bool()> &done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return done();
    };
    // What the start queued goes first.
    ASSERT_TRUE(waitFor([&] { return sdk.sendQueueSnapshot().empty(); }));
    // Four intervals, for a flush still on its way to end before the counts are taken as a base.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const size_t uploadsAtStart = service_.uploads().size();
    const uint64_t flushesAtStart = sdk.timerFlushes();
    // Forty intervals with an empty queue: not one flush.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A timer that merely found the queue empty on each wake would have raised this number by now.
    EXPECT_EQ(sdk.timerFlushes(), flushesAtStart);

    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(sdk.LogEvent("queued", "", -1));
        // Each round queues one event, so the total must grow by exactly one upload.
        ASSERT_TRUE(waitFor([&] { return service_.uploads().size() == uploadsAtStart + round; }));
        const uint64_t flushes = sdk.timerFlushes();
        EXPECT_GE(flushes, flushesAtStart + round);
        // Twenty intervals with an empty queue again, to show that waking for one event does not
        // leave the timer running.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(sdk.timerFlushes(), flushes); // asleep again
    }
    sdk.StopTimer();
}

TEST_F(TallyxSdk, AsyncEnqueueHandsEachEventToItsOwnThread) {
    Sdk &sdk = makeSdk();
    SdkConfig cfg = config();
    cfg.async_init = false;
    cfg.async_enqueue = true;
    ASSERT_TRUE(sdk.Init(cfg));
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(sdk.LogEvent("e", "", 0));
    }
    // LogEvent returns before its event is queued, so the size of the queue is certain only after
    // all the threads have been joined.
    gate_.joinAll();
    EXPECT_EQ(sdk.sendQueueSnapshot().size(), 5u);
}

TEST(TallyxSdkInstance, TestSeamReplacesTheProcessWideClient) {
    Sdk &processWide = Sdk::GetInstance();
    Sdk replacement;
    // The replacement is a local object, so it has to be withdrawn with the null below before this
    // test ends. The client of the process must then come back, the very same object.
    Sdk::SetInstanceForTest(&replacement);
    EXPECT_EQ(&Sdk::GetInstance(), &replacement);
    Sdk::SetInstanceForTest(nullptr);
    EXPECT_EQ(&Sdk::GetInstance(), &processWide);
}

} // namespace
} // namespace tallyx

namespace tallyx {
namespace {

TEST_F(TallyxSdk, ServiceSecretsNeverReachTheLogInClear) {
    Sdk &sdk = makeSdk();
    SdkConfig cfg = config();
    cfg.async_init = false;
    ASSERT_TRUE(sdk.Init(cfg));
    ASSERT_TRUE(sdk.LogEvent("e", "", 0));
    ASSERT_TRUE(sdk.LogUserProfileEvent("p", R"({"a":1})", 0));
    ASSERT_TRUE(sdk.Flush());
    EXPECT_GE(countLines("get sdk config"), 1u);
    // Looks for the mask as well, since counting the secret alone would also pass if these lines
    // were never logged.
    EXPECT_GE(countLines("\"secret\":\"***\""), 2u);
    EXPECT_EQ(countLines("s3cr3t"), 0u);
    EXPECT_EQ(countLines("upload-token"), 0u);
    // A text that is no JSON has no keys to look for and comes back unchanged.
    EXPECT_EQ(redactSecrets("not json"), "not json");
    // An answer nested past the limit is never walked, and its secrets never shown.
    const std::string deepAnswer =
        "{\"secret\":\"s3cr3t\",\"x\":" + std::string(30000, '[') + std::string(30000, ']') + "}";
    EXPECT_EQ(redactSecrets(deepAnswer), "(not shown: nests deeper than 64 levels)");
    // The search goes through arrays and nested objects. Only the value of the secret key is
    // masked; its neighbour stays readable.
    EXPECT_EQ(redactSecrets(R"([{"data":{"kestrin_auth_token":"t","x":1}}])"),
              R"([{"data":{"kestrin_auth_token":"***","x":1}}])");
}

} // namespace
} // namespace tallyx
