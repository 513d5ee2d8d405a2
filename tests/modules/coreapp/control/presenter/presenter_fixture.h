/*
 * Extends the session fixture so that a test can drive one presenter from its construction to the
 * requests it sends. SetUp installs the host, the settings user and the HTTP handlers;
 * makePresenter then builds the presenter on demand, and further helpers feed it peer levels and
 * screens or read back settings and events. The handlers share the streaming answer, its counter
 * and the batches with the test under apiMutex. A presenter must exist before setPeerLevels or
 * giveScreens, which dereference it. TearDown releases held answers first, then the presenter,
 * then waits for requests before the host and settings go back.
 */
#pragma once

// A control presenter on the test's GUI thread with its real session wired to
// the stand-in engine, the business API on loopback (streaming configuration,
// schedule query, event batches), settings under a logged-in user in the
// test's sysroot and a host that names its texts.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Poco/JSON/Parser.h>

#include "biz_common/vrel-business/src/vrel_api_paths.h"
#include "biz_common/vrel-business/src/vrelbusinessfacade.h"
#include "mock_control_view.h"
#include "modules/coreapp/common/localconfig.h"
#include "modules/coreapp/control/model/session_fixture.h"
#include "modules/coreapp/control/presenter/controlpresenter.h"
#include "platform/registry.h"
#include "xbase/string_conv.h"

namespace quillon::test {

// Names every text after its key, and counts what the presenter asks.
struct NamingHost : FakeHost {
    std::u16string translate(const std::string &key) override { return u"T:" + xbase::utf8ToUtf16(key); }
    // Compares nothing: the test picks the answer through belowVersion and can check afterwards
    // which minimum was asked for last.
    bool isBelowVersion(const std::string &, const std::string &minimum, bool) override {
        lastMinimum = minimum;
        return belowVersion;
    }
    int queryConnectionState() override { return connectionState; }
    void onConnectWindowGone() override { ++windowsGone; }
    bool belowVersion = false;
    std::string lastMinimum;
    int connectionState = 7;
    int windowsGone = 0;
};

class PresenterFixture : public SessionFixture {
protected:
    static constexpr const char *kUser = "user-1";

    void SetUp() override {
        // Goes first because the steps below already use app and api.
        SessionFixture::SetUp();
        Common::LocalConfig::resetForTesting();
        Common::LocalConfig::setUserIdSource([] { return std::string(kUser); });
        app->setHostInterface(&namingHost);

        api.server().Get(R"(/api/v1/cloud_pc/streaming_configure/.*)",
                         [this](const httplib::Request &req, httplib::Response &res) {
                             std::string body;
                             int status = 200;
                             {
                                 // Takes the answer as it stands when the request arrives and
                                 // gives up the lock before the wait below. A held request
                                 // therefore blocks neither the batch handler nor a test that
                                 // changes the next answer.
                                 std::lock_guard<std::mutex> lock(apiMutex);
                                 ++streamingRequests;
                                 body = streamingBody;
                                 status = streamingStatus;
                             }
                             // The request is already counted here, so a test can see it arrive
                             // while its answer is still held back. The loop has no time limit of
                             // its own and ends when holdStreaming is cleared.
                             while (holdStreaming.load()) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(5));
                             }
                             res.status = status;
                             BusinessApiServer::signAnswer(req, res, body);
                         });
        api.server().Get(
            R"(/api/v1/cloud_pc/sessions/.*/schedule)", [](const httplib::Request &req, httplib::Response &res) {
                BusinessApiServer::signAnswer(
                    req, res, R"({"code":0,"msg":"ok","data":{"delay":600,"repeat":true,"next_schedule":5}})");
            });
        api.server().Post(VrelApiPath::kEventReportBatch, [this](const httplib::Request &req, httplib::Response &res) {
            // Keeps the raw body and leaves parsing to businessEvents, so malformed JSON throws in
            // the test that reads it and not in this handler.
            std::lock_guard<std::mutex> lock(apiMutex);
            batches.push_back(req.body);
            res.set_content("{}", "application/json");
        });
    }

    void TearDown() override {
        // Must come before waitAllRequests: a handler still looping on this flag would not answer,
        // and the request it serves would stay open.
        holdStreaming = false;
        // The session was given a raw pointer to wrapper and the application one to namingHost, so
        // the presenter goes while both are still in place.
        presenter.reset();
        drain();
        VrelBusinessFacade::waitAllRequests();
        drain();
        app->setHostInterface(&host);
        Common::LocalConfig::setUserIdSource(nullptr);
        Common::LocalConfig::resetForTesting();
        SessionFixture::TearDown();
    }

    // The stand-in engine and short intervals.
    ControlPresenterEnvironment testEnvironment() {
        ControlPresenterEnvironment environment;
        // Lent, not handed over: the fixture's smart pointer keeps ownership.
        environment.session.wrapper = wrapper.get();
        environment.session.intervals.pbConnectMs = 2;
        environment.session.intervals.kbHeartMs = 2;
        environment.session.intervals.statisticsMs = 5;
        environment.connectClockIntervalMs = 5;
        environment.updateStreamIntervalMs = 5;
        return environment;
    }

    void makePresenter(int kind = 1, const std::string &name = "Desk") {
        // On a second call the new presenter is constructed before the assignment destroys the old
        // one, so both exist for a moment.
        presenter = std::make_unique<ControlPresenter>(kDevice, kind, name, testEnvironment());
    }

    // The presenter's view of the peer's capture-setting and simple-action levels.
    void setPeerLevels(int captureSetting, int simpleAction = 0) {
        zq_pb::FeatureFlag flags;
        flags.set_ff_capture_setting(captureSetting);
        flags.set_ff_simple_action(simpleAction);
        presenter->getSessionObject()->featureHelper()->set_peer_feature(flags);
    }

    // The default of -100 lets a test tell a missing key from a stored 0, 1 or -1.
    int setting(const char *key, int defaultValue = -100) {
        return Common::LocalConfig::instance()->getLocalSetting<int>(kDevice, key, defaultValue);
    }
    void store(const char *key, const QVariant &value) {
        Common::LocalConfig::instance()->setLocalSetting(kDevice, key, value, true);
    }

    // One screen record, as a screen list from the peer would bring it.
    static SessionScreenInfo screenRecord(int id, int width, int height, bool primary = true) {
        SessionScreenInfo s;
        s.id = id;
        s.is_primary = primary;
        s.current_resolution.width = width;
        s.current_resolution.height = height;
        // The current size is also the initial one and the only one listed, so screenRecord(1,
        // 2560, 1440) makes every other size an unlisted one.
        s.init_resolution = s.current_resolution;
        s.resolutions = {s.current_resolution};
        s.video_track_index = id;
        return s;
    }
    void giveScreens(const std::vector<SessionScreenInfo> &screens) {
        ConnectionScreenInfo info;
        info.screens = screens;
        // The first screen becomes the current one. An empty list gives id 0, since front() on an
        // empty vector is undefined.
        info.current_screen_id = screens.empty() ? 0 : screens.front().id;
        presenter->getSessionScreen()->setScreenInfos(info);
    }

    // The business events that reached the batch endpoint, as "event|k=v,".
    std::vector<std::string> businessEvents() {
        std::vector<std::string> out;
        std::lock_guard<std::mutex> lock(apiMutex);
        for (const std::string &batch : batches) {
            Poco::JSON::Array::Ptr array = Poco::JSON::Parser().parse(batch).extract<Poco::JSON::Array::Ptr>();
            for (unsigned i = 0; i < array->size(); ++i) {
                Poco::JSON::Object::Ptr record = array->getObject(i);
                std::string key = record->getValue<std::string>("event") + "|";
                if (Poco::JSON::Object::Ptr extra = record->getObject("extra")) {
                    // The parsed object iterates its keys in sorted order, so the text doesn't
                    // depend on the order sent: event "x" with extra {"b":2,"a":1} gives
                    // "x|a=1,b=2,", and without extra just "x|".
                    for (const auto &[name, value] : *extra) {
                        key += name + "=" + value.convert<std::string>() + ",";
                    }
                }
                out.push_back(key);
            }
        }
        return out;
    }

    NamingHost namingHost;
    std::unique_ptr<ControlPresenter> presenter;
    int streamingRequests = 0;
    int streamingStatus = 200;
    std::string streamingBody = R"({"code":0,"msg":"ok","data":{}})";
    // Atomic because the streaming handler polls it outside apiMutex.
    std::atomic<bool> holdStreaming{false};
    std::vector<std::string> batches;
};

// Capability text of the engine: entries of (chroma, frame quality, result, HDR).
inline std::string capabilityText(const std::vector<std::tuple<int, int, int, bool>> &entries,
                                  const std::string &displays = "") {
    std::string out = "{\"frame_quality_capability\":[";
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto &[chroma, quality, result, hdr] = entries[i];
        // The comma goes before each entry but the first. An entry {1, 4, 0, true} becomes
        // chroma_sampling 1, max_frame_quality 4, result 0 and bit_depth 10; false would give
        // bit_depth 8.
        out += (i ? "," : "") + std::string("{\"chroma_sampling\":") + std::to_string(chroma) +
               ",\"max_frame_quality\":" + std::to_string(quality) + ",\"result\":" + std::to_string(result) +
               ",\"bit_depth\":" + (hdr ? "10" : "8") + ",\"video_codec\":2,\"max_width\":1920,\"max_height\":1080}";
    }
    out += "]";
    if (!displays.empty()) {
        // Pasted in unchanged, so displays must be complete JSON members without outer braces or a
        // leading comma.
        out += "," + displays;
    }
    return out + "}";
}

} // namespace quillon::test
