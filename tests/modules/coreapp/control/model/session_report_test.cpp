// How a connection went ("event_control_start"), the statistics completed with
// screens and abnormality codes, the business event of the first report, and
// the engine's raw report events.
#include <algorithm>
#include <mutex>

#include "biz_common/vrel-business/src/vrel_api_paths.h"
#include "modules/coreapp/common/localconfig.h"
#include "modules/coreapp/utils/data_report/data_report.h"
#include "session_media_fixture.h"

namespace quillon::test {
namespace {

// Drives a session through a connection and checks the reports that come out at the other end.
// Connection results and the engine's raw events pass through the sink to the counting and
// analytics services, so tests drain the sink before they read them. Statistics are injected at
// the wrapper, come back completed in `media.statistics`, and also yield one business record per
// session. That record arrives at a batch route which `SetUp` adds before the base fixture starts;
// its handler and `businessEvents` share `batches` under `batchMutex`.
class SessionReportTest : public SessionMediaFixture {
protected:
    void SetUp() override {
        api.server().Post(VrelApiPath::kEventReportBatch, [this](const httplib::Request &req, httplib::Response &res) {
            {
                // The HTTP server runs handlers on its own threads, while the test thread reads
                // the same vector.
                std::lock_guard<std::mutex> lock(batchMutex);
                batches.push_back(req.body);
            }
            res.set_content(R"({"code":0,"msg":"ok"})", "application/json");
        });
        SessionMediaFixture::SetUp();
        DataReport::init("lite", false);
    }

    // Business events of one name sent so far, as their property maps.
    std::vector<report_test::json> businessEvents(const std::string &name) {
        // Flushed before the lock is taken: the handler needs `batchMutex` to store a body, so a
        // flush that waited for its answer while holding it could not finish.
        VrelBusinessEntry::instance()->flushReportQueue(true);
        std::vector<report_test::json> out;
        std::lock_guard<std::mutex> lock(batchMutex);
        for (const std::string &body : batches) {
            // With exceptions off, a malformed body becomes a discarded value; `is_object()` below
            // rejects it, so it adds no record instead of throwing.
            const report_test::json batch = report_test::json::parse(body, nullptr, false);
            for (const auto &record : batch) {
                // Matches the name in quotes anywhere in the record, as key or value and at any
                // depth. The quotes keep a longer name that merely contains this one from
                // matching.
                if (record.is_object() && record.dump().find("\"" + name + "\"") != std::string::npos) {
                    out.push_back(record);
                }
            }
        }
        return out;
    }

    // Peer link up with the control channel, so that a result is reported.
    void linkUp(int connectType = kChannelControl) {
        // Each wait below gates the next step: status 2 and the peer's recorded login come before
        // the answer to that login, and the peer state 5 sent after it is what brings the session
        // to status 6.
        ControlDeviceInfo i = info("attempt-1");
        i.connectType = connectType;
        session->startControlDevice(i);
        ASSERT_TRUE(pumpFor([&] { return status() == 2; }));
        ASSERT_TRUE(pumpFor([&] { return peer.recorded("login").size() >= 1; }));
        loginToPeer();
        ASSERT_TRUE(peer.run({StandInPeerProcess::state("peer_state", 5)}));
        ASSERT_TRUE(pumpFor([&] { return status() == 6; }));
    }

    // One statistics report of the session's handle with a stream per sample.
    void statistics(const std::vector<MediaStreamStatistics> &streams, int handle = 0) {
        ConnectionStatistics s;
        // Handle 0 stands for the session's own; a caller passes another value to play statistics
        // that belong to a different session.
        s.handle = handle != 0 ? handle : session->getHandle();
        s.candidate_type = u"relay";
        s.remote_ip = u"10.0.0.2";
        s.local_ip = u"10.0.0.1";
        s.media_streams = streams;
        // Callers read `media.statistics` right after this without pumping, so they rely on the
        // notification being delivered before it returns.
        wrapper->eventStatistics.notify(nullptr, s);
    }
    // The encoder name differs from the one a peer sends, so a test can tell whether it was
    // replaced. The loss rate 0.25 shows up as the text "0.250000" in the business record.
    static MediaStreamStatistics stream(int track, double delay = 0) {
        MediaStreamStatistics m;
        m.video_track_index = track;
        m.current_delay = delay;
        m.current_packet_loss_rate = 0.25;
        m.decoder = u"dxva";
        m.codec = u"H265";
        m.encoder = u"from-engine";
        m.abnormal_analyze = u"abnormal_network";
        return m;
    }

    std::mutex batchMutex;
    std::vector<std::string> batches;
};

// Two results are reported in a row on one link. The first carries the attempt's source, id and
// duration and uses them up; the second shows what a report holds when none of that is left.
TEST_F(SessionReportTest, ConnectionResultGoesToTheCountingServiceAndClearsTheBookkeeping) {
    Common::LocalConfig::instance()->setLocalSetting("remote-1", "quality", 5, false);
    // 155 lies between two steps of the slider, so the expected 150 shows that the stored value is
    // brought down to a step and not passed through.
    Common::LocalConfig::instance()->setLocalSetting("remote-1", "custom_bitrate", 155, false);
    linkUp();
    session->reportConnectionResult(true, 0, 2, "4.25.0.8100", false);
    // Nothing is left of the attempt: a failure now has no failed step.
    session->reportConnectionResult(false, 77, 1, "4.25.0.8100", false);
    EXPECT_TRUE(log.has("info", "short_version: 4.25.0"));
    EXPECT_TRUE(log.has("info", "[input_device] keyboard_count="));

    ASSERT_TRUE(sink.drainReports());
    std::vector<report_test::json> reported;
    ASSERT_TRUE(report_test::waitFor([&] {
        reported = countingEvents("event_control_start");
        return reported.size() >= 2;
    }));
    // Told apart by their state: the uploads need not keep the order of the
    // reports (one made while the counting client fetches its configuration
    // waits for it).
    std::stable_sort(reported.begin(), reported.end(),
                     [](const report_test::json &a, const report_test::json &b) { return a["state"] > b["state"]; });
    // Sorting by falling state puts the success (1) at index 0 and the failure (0) at index 1.
    const report_test::json &ok = reported[0];
    EXPECT_EQ(ok["state"], 1);
    EXPECT_EQ(ok["vrel_source"], "home");
    EXPECT_EQ(ok["source_id"], "attempt-1");
    EXPECT_EQ(ok["controlled_is_login"], true);
    // The four-part version 4.25.0.8100 is cut to its first three parts.
    EXPECT_EQ(ok["controlled_version"], "4.25.0");
    EXPECT_EQ(ok["controlled_platform"], 1);
    EXPECT_EQ(ok["content4_string"], 150) << "custom 155 Mbit/s on the slider's steps";
    EXPECT_EQ(ok["keyboard_mode"], "remote");
    EXPECT_EQ(ok["controlled_device_id"], kDevice);
    EXPECT_TRUE(ok.contains("duration"));
    EXPECT_TRUE(ok.contains("have_composite_device"));
    // A success must lack these keys altogether; an empty or zero value would fail here too.
    for (const char *key :
         {"error_code", "errorcode", "error_type", "attempt_count", "attempt_state_codes", "assistance_add"}) {
        EXPECT_FALSE(ok.contains(key)) << key;
    }

    const report_test::json &failed = reported[1];
    EXPECT_EQ(failed["state"], 0);
    // The 77 passed in arrives as `error_code` only. `errorcode` stays 0 and the attempt count is
    // 0, because no step of an attempt is on record any more.
    EXPECT_EQ(failed["error_code"], 77);
    EXPECT_EQ(failed["errorcode"], 0);
    EXPECT_EQ(failed["error_type"], "http_join_room_waiting");
    EXPECT_EQ(failed["attempt_count"], 0);
    EXPECT_EQ(failed["vrel_source"], "") << "cleared by the first report";
    EXPECT_LT(ok["duration"].get<double>(), 60.0);
    EXPECT_EQ(failed["duration"], 0.0) << "no start known, not the time since 1970";

    std::vector<report_test::json> analytics;
    ASSERT_TRUE(report_test::waitFor([&] {
        analytics = analyticsEvents("event_control_start");
        return analytics.size() >= 2;
    }));
    // The analytics event holds the same facts under other names: `vrel_source` is `source`,
    // `source_id` is `content_string`, `controlled_device_id` is `device_id` and `error_type` is
    // `type_string`.
    const report_test::json &props = analytics[0]["properties"];
    EXPECT_EQ(props["source"], "home");
    EXPECT_EQ(props["content_string"], "attempt-1");
    EXPECT_EQ(props["device_id"], kDevice);
    EXPECT_EQ(analytics[1]["properties"]["type_string"], "http_join_room_waiting");
}

TEST_F(SessionReportTest, LocalQualityAsTheReportedContent) {
    struct Case {
        int quality; // 0: not stored
        int bitrate; // 0: not stored
        int expected;
    };
    linkUp();
    // Quality 5 with 155 stored gives 150, and with no bitrate stored it gives 30. Quality 1 is
    // reported as 1, while quality 3 and no stored quality both give 0.
    const Case cases[] = {{3, 0, 0}, {5, 155, 150}, {5, 0, 30}, {1, 0, 1}, {0, 0, 0}};
    for (const Case &c : cases) {
        Common::LocalConfig *config = Common::LocalConfig::instance();
        QSettings *settings = config->getLoginUserSettings();
        ASSERT_NE(settings, nullptr);
        // Removing the group drops every key below it. Otherwise the 155 of the second case would
        // still be there in the third, which expects 30. The settings object belongs to the
        // caller, hence the delete.
        settings->remove("remote-1");
        settings->sync();
        delete settings;
        if (c.quality != 0) {
            config->setLocalSetting("remote-1", "quality", c.quality, false);
        }
        if (c.bitrate != 0) {
            config->setLocalSetting("remote-1", "custom_bitrate", c.bitrate, false);
        }
        // One link serves all cases: a report clears the attempt's bookkeeping, but the quality is
        // looked up again each time.
        session->reportConnectionResult(true, 0, 1, "1.2.3.4", false);
    }
    ASSERT_TRUE(sink.drainReports());
    std::vector<report_test::json> reported;
    ASSERT_TRUE(report_test::waitFor([&] {
        reported = countingEvents("event_control_start");
        return reported.size() >= std::size(cases);
    }));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(reported[i]["content4_string"], cases[i].expected) << i;
    }
}

TEST_F(SessionReportTest, OnlyAnOpenControlChannelLeadsToAReport) {
    // The link comes up exactly as in the other tests, to status 6; only the channel type differs,
    // so that alone decides that nothing is reported.
    linkUp(kChannelFileTransfer);
    session->reportConnectionResult(false, 5, 1, "1.2.3.4", false);
    EXPECT_TRUE(log.has("info", "No reportConnection"));
    EXPECT_TRUE(session->connectAttempts().stateCodes.empty());
    // Drained first, so that an empty result means nothing was reported and not that a report is
    // still queued.
    ASSERT_TRUE(sink.drainReports());
    EXPECT_TRUE(countingEvents("event_control_start").empty());
}

TEST(SessionReportFormat, AttemptDurationsAreCutAfterTwoDecimals) {
    // Milliseconds become seconds, cut and not rounded: 5678 gives "5.67" where rounding would
    // give "5.68", and 99999 stays "99.99" instead of becoming "100.00".
    const std::vector<int64_t> ms{1234, 5678, 5, 0, 99999, 1999};
    EXPECT_EQ(formatAttemptDurations(ms), (std::vector<std::string>{"1.23", "5.67", "0.00", "0.00", "99.99", "1.99"}));
    std::vector<DataReportProperty> properties;
    // An empty list still adds its property, but as an empty string and not as a list, so the two
    // values hold different variant types.
    addReportListProperty(properties, "empty", {});
    addReportListProperty(properties, "some", {"a"});
    ASSERT_EQ(properties.size(), 2u);
    EXPECT_EQ(std::get<std::string>(properties[0].value), "");
    EXPECT_EQ(std::get<std::vector<std::string>>(properties[1].value), std::vector<std::string>{"a"});
}

TEST_F(SessionReportTest, StatisticsGetScreensAndAreReportedToTheBusinessServiceOnce) {
    host.multiScreen = false;
    connectPb(6, 0);
    // The screen list names screen 4 and the track line ties video track 0 to it. Track 9 has no
    // such line.
    deliver({pbLine("data2", screenList({{4, 0, true}}, 4)), trackLine("video", 0)});
    // The peer's encoder name comes with its quality report.
    zq_pb::Message qos;
    qos.mutable_report_qos_stats()->set_encoder_type("nvenc");
    deliver({pbLine("data2", qos)});

    statistics({stream(0), stream(9)});
    ASSERT_EQ(media.statistics.size(), 1u);
    const ConnectionStatistics &first = media.statistics[0];
    EXPECT_EQ(first.media_streams[0].screen_id, 4);
    EXPECT_EQ(first.media_streams[1].screen_id, 0) << "an unmapped track keeps its screen";
    EXPECT_EQ(first.media_streams[0].encoder, u"nvenc") << "one-screen peers name their encoder";
    statistics({stream(0)}, session->getHandle() + 1);
    EXPECT_EQ(media.statistics.size(), 1u) << "another handle";

    // Two streams per report: the 16th report holds the 31st sample.
    for (int i = 2; i <= 15; ++i) {
        // Samples of both streams count together: 2 from the first report and 28 from these 14
        // make 30, all still with code 0. The next report brings samples 31 and 32.
        statistics({stream(0, 150), stream(0, 150)});
    }
    for (const ConnectionStatistics &s : media.statistics) {
        for (const MediaStreamStatistics &m : s.media_streams) {
            EXPECT_EQ(m.abnormal_type, 0);
        }
    }
    statistics({stream(0, 150), stream(0, 150)});
    ASSERT_EQ(media.statistics.size(), 16u);
    EXPECT_NE(media.statistics.back().media_streams[0].abnormal_type, 0);

    const auto webrtc = businessEvents("webrtc_connection");
    ASSERT_EQ(webrtc.size(), 1u) << "once per session";
    // Finding "nvenc" here instead of the engine's own name shows that the record is built from
    // the completed statistics.
    const std::string record = webrtc[0].dump();
    for (const char *part :
         {"\"relay\"", "\"10.0.0.2\"", "\"10.0.0.1\"", "\"nvenc\"", "\"dxva\"", "\"H265\"", "\"0.250000\""}) {
        EXPECT_NE(record.find(part), std::string::npos) << part << " in " << record;
    }
}

TEST_F(SessionReportTest, ThirtyFirstSampleOfOneStreamIsTheFirstThatMayBeAbnormal) {
    startToLogin();
    model.setCurrentVideoQuality(4, 0);
    // With one stream per report the sample count equals `i`, so the 30 reports here stay at 0 in
    // spite of the delay of 150.
    for (int i = 1; i <= 30; ++i) {
        statistics({stream(0, 150)});
        EXPECT_EQ(media.statistics.back().media_streams[0].abnormal_type, 0) << i;
    }
    statistics({stream(0, 150)});
    EXPECT_EQ(media.statistics.back().media_streams[0].abnormal_type, 2) << "network, automatic quality";
}

TEST_F(SessionReportTest, PeerAnalysisBecomesTheAbnormalityCode) {
    startToLogin();
    zq_pb::FeatureFlag flags;
    flags.set_ff_qos_stat(1);
    // With this flag set the code follows the peer's text at once: each case expects it from a
    // single report with no delay, without waiting for 31 samples.
    session->featureHelper()->set_peer_feature(flags);
    struct Case {
        const char16_t *text;
        int quality; // setting scale; 0 is general on the wire
        int bitrate;
        int fps;
        int expected;
    };
    // The same text gives different codes by quality, bitrate and frame rate. `abnormal_network`
    // at quality 4 is 3 at 30 fps but 2 at 60; at quality 5 it turns from 3 to 1 just above a
    // bitrate of 1000000. An unknown text is not simply 0: at quality 4 and 90 fps it gives 5.
    const Case cases[] = {
        {u"abnormal_none", 0, 0, 30, 0},
        {u"abnormal_network", 4, 0, 30, 3},
        {u"abnormal_network", 4, 0, 60, 2},
        {u"abnormal_network", 0, 0, 30, 3},
        {u"abnormal_network", 5, 1000000, 30, 3},
        {u"abnormal_network", 5, 1000001, 30, 1},
        {u"abnormal_network", 2, 0, 30, 1},
        {u"abnormal_controlled_driver", 2, 0, 60, 7},
        {u"abnormal_controlled_source", 0, 0, 60, 6},
        {u"abnormal_controlled_source", 0, 0, 30, 8},
        {u"abnormal_controller_source", 0, 0, 30, 9},
        {u"abnormal_controller_source", 4, 0, 30, 4},
        {u"abnormal_something_else", 0, 0, 30, 0},
        {u"abnormal_something_else", 4, 0, 90, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.quality) + "/" + std::to_string(c.fps));
        // Quality and bitrate come from the model, the frame rate from the capture setting sent
        // below; both must be in place before the text is classified.
        model.setCurrentVideoQualityBitrate(c.quality, c.bitrate);
        VideoRenderConfig config;
        config.fps = c.fps;
        int64_t id = 0;
        session->sendCaptureSetting(config, id);
        // Checked twice: by calling the classifier directly, then through a statistics report,
        // which shows that its result reaches the stream.
        EXPECT_EQ(session->classifyPeerAbnormality(c.text), c.expected);
        MediaStreamStatistics m = stream(0);
        m.abnormal_analyze = c.text;
        statistics({m});
        EXPECT_EQ(media.statistics.back().media_streams[0].abnormal_type, c.expected);
    }
}

TEST_F(SessionReportTest, EngineReportEventsPassAsTheyAre) {
    startToLogin();
    // The top-level keys of the JSON text become properties of the event and keep their types: `n`
    // arrives as the number 3.
    ReportEventNotification mine{session->getHandle(), "streamer_event", R"({"k":"v","n":3})"};
    ReportEventNotification other{session->getHandle() + 1, "other_event", R"({"k":"x"})"};
    // The foreign handle's event goes first, so had it been accepted it would have been queued
    // before the one waited for, and its absence at the end means something.
    wrapper->eventReportEvent.notify(nullptr, other);
    wrapper->eventReportEvent.notify(nullptr, mine);
    ASSERT_TRUE(sink.drainReports());
    const auto reported = waitCounting("streamer_event");
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0]["k"], "v");
    EXPECT_EQ(reported[0]["n"], 3);
    EXPECT_TRUE(countingEvents("other_event").empty());
}

} // namespace
} // namespace quillon::test
