// How each connection went ("event_control_start"), the engine's statistics
// completed with each stream's screen and an abnormality code, the first of
// them reported to the business service, and the engine's own report events.
#include <cstdio>

#include <QString>

#include "base/log/log.h"
#include "biz_common/utils/feature_flag_helper.h"
#include "biz_common/utils/text_utils.h"
#include "biz_common/vrel-business/src/vrelbusinessfacade.h"
#include "modules/coreapp/common/localconfig.h"
#include "modules/coreapp/control/model/control_connection_session.h"
#include "modules/coreapp/control/model/control_session_screen.h"
#include "modules/coreapp/control/util/input_device_inspector.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/utils/data_report/data_report.h"

// Reports how a connection went and labels the engine's statistics before the session's listeners
// see them. reportConnectionResult builds one set of properties for two services, sends it and
// then clears the state of the attempt, so it must run while that state is still filled in.
// onEventStatistics works on a copy of each event, classifies each stream either from the peer's
// own analysis or from samples kept here, and passes the copy on to eventStatistics. Both engine
// callbacks first drop events whose handle is not the session's current one.
#define SESSION_LOG_INFO LOG_INFO(LogModule::ClientControlled)

namespace {

std::string utf8(const std::u16string &text) {
    return QString::fromStdU16String(text).toStdString();
}

std::string printfDouble(double value) {
    char buffer[64];
    // The size argument bounds the write, so a very large value is cut short rather than
    // overrunning the buffer. %f writes six decimals: 1.5 becomes "1.500000".
    std::snprintf(buffer, sizeof(buffer), "%f", value);
    return buffer;
}

} // namespace

// Turns milliseconds into seconds with two decimals, cut and not rounded: 1239 gives "1.239000",
// the point is at index 1, and resizing to 4 characters leaves "1.23". The order and number of
// entries stay those of the input.
std::vector<std::string> formatAttemptDurations(const std::vector<int64_t> &durations) {
    std::vector<std::string> out;
    out.reserve(durations.size());
    for (int64_t ms : durations) {
        std::string text = printfDouble(static_cast<double>(ms) / 1000.0);
        const size_t point = text.find('.');
        // snprintf follows the C locale, so the separator need not be a point; without one the
        // text is kept whole.
        if (point != std::string::npos && text.size() > point + 3) {
            text.resize(point + 3);
        }
        out.push_back(text);
    }
    return out;
}

void addReportListProperty(std::vector<DataReportProperty> &properties, const std::string &name,
                           const std::vector<std::string> &texts) {
    // An empty list is sent as an empty string, so the property is still present under its name.
    if (texts.empty()) {
        properties.emplace_back(name, std::string());
    } else {
        properties.emplace_back(name, texts);
    }
}

// ---- the outcome of a connection ----

void ControlConnectionSession::reportConnectionResult(bool success, int errorCode, int screenNum,
                                                      const std::string &versionCode, bool favourites) {
    SESSION_LOG_INFO << "[connect] reportConnectionResult: " << (success ? 1 : 0) << ", errorCode:" << errorCode
                     << ", screen_num:" << screenNum << ", versionCode: " << versionCode
                     << ", devicePlatform: " << devicePlatform_
                     << ", bRemoteAssistFromFavrite: " << (favourites ? 1 : 0);
    // Only connect type 1 is reported, but the clearing after this branch runs for the other types
    // too.
    if (reportConnectType_ != 1) {
        SESSION_LOG_INFO << "No reportConnection";
    } else {
        std::vector<DataReportProperty> analytics;
        std::vector<DataReportProperty> counting;
        // One property for both services, under each service's key.
        auto both = [&](const char *analyticsKey, const char *countingKey, const DataReportProperty::Value &value) {
            analytics.emplace_back(analyticsKey, value);
            counting.emplace_back(countingKey, value);
        };
        // Lists have the same key in both services, and they go through addReportListProperty for
        // the sake of its empty case.
        auto bothList = [&](const char *key, const std::vector<std::string> &texts) {
            addReportListProperty(analytics, key, texts);
            addReportListProperty(counting, key, texts);
        };
        const std::string shortVersion = getShortVersionString(versionCode);
        SESSION_LOG_INFO << "short_version: " << shortVersion;
        both("state", "state", int32_t(success ? 1 : 0));
        // The two services know some values by different names, so a renamed key has to be changed
        // on the right side of the pair.
        both("source", "vrel_source", source_);
        both("content_string", "source_id", sourceId_);
        const std::string engineVersion = CoreApplication::getStreamerVersionLabel();
        both("state_string", "streamer_version", engineVersion);
        both("controlled_is_login", "controlled_is_login", controlledDeviceKind_ == "user_device");
        both("controlled_version", "controlled_version", shortVersion);
        both("controlled_platform", "controlled_platform", int32_t(devicePlatform_));
        // A report without a known start (a second one for the same attempt) has no duration.
        const double duration =
            connectStartMs_ > 0 ? static_cast<double>(DataReport::currentTimeMillis() - connectStartMs_) / 1000.0 : 0.0;
        both("duration", "duration", duration);
        if (is_remote_assist) {
            both("assistance_add", "assistance_add", favourites);
        }
        if (!success) {
            // Two codes travel together: the caller's errorCode here, and the session's
            // lastErrorCode_ under "type_num" or "errorcode" below.
            both("error_code", "error_code", int32_t(errorCode));
            both("type_num", "errorcode", int32_t(lastErrorCode_));
            // A failure with no recorded step is reported as "http_join_room_waiting", so the
            // error type is not left blank.
            both("type_string", "error_type", errorStep_.empty() ? std::string("http_join_room_waiting") : errorStep_);
            std::vector<std::string> codes;
            for (int code : connectAttempts_.stateCodes) {
                codes.push_back(std::to_string(code));
            }
            bothList("attempt_state_codes", codes);
            bothList("attempt_error_string", connectAttempts_.errorSteps);
            bothList("attempt_durations", formatAttemptDurations(connectAttempts_.durations));
            both("attempt_count", "attempt_count", int32_t(connectAttempts_.retryCount));
        }
        Common::LocalConfig *config = Common::LocalConfig::instance();
        // The settings are stored per device, with the device id as the group.
        const QString group = QString::fromStdString(deviceId_);
        const int quality = config->getLocalSetting<int>(group, "quality", 4);
        // Quality 1 is reported as 1, quality 5 as the normalized custom bitrate, and the others
        // as 0. A device with no stored quality reads as 4 and so gives 0.
        int content4 = 0;
        if (quality == 1) {
            content4 = 1;
        } else if (quality == 5) {
            content4 = Common::normalizeCustomBitrate(config->getLocalSetting<int>(group, "custom_bitrate", 30));
        }
        both("content4_string", "content4_string", int32_t(content4));
        both("keyboard_mode", "keyboard_mode", std::string(config->getKeyboardPriority() != 0 ? "local" : "remote"));
        both("device_id", "controlled_device_id", getReportDeviceId());
        const InputDeviceStats devices = CollectInputDeviceStats();
        SESSION_LOG_INFO << "[input_device] keyboard_count=" << devices.keyboard_count
                         << ", mouse_count=" << devices.mouse_count
                         << ", have_composite_device=" << devices.have_composite_device
                         << ", multi_keyboard=" << devices.multi_keyboard << ", multi_mouse=" << devices.multi_mouse;
        both("have_composite_device", "have_composite_device", devices.have_composite_device);
        both("multi_keyboard", "multi_keyboard", devices.multi_keyboard);
        both("multi_mouse", "multi_mouse", devices.multi_mouse);
        DataReport::reportEvent("event_control_start", analytics, false, DataReport::kAnalytics);
        DataReport::reportEvent("event_control_start", counting, false, DataReport::kCounting);
    }
    // This state belongs to a single attempt, so it is dropped whether or not a report went out;
    // otherwise the next attempt would carry the old source, error step and retry lists.
    source_.clear();
    sourceId_.clear();
    errorStep_.clear();
    lastErrorCode_ = 0;
    connectAttempts_.reset();
    p2pReported_ = false;
    connectStartMs_ = 0;
    sessionHelper_->clearStartTime();
    keysSynced_ = false;
}

// Clears only the error part of the attempt. The source and start time stay, so a later report
// still measures its duration from the same start.
void ControlConnectionSession::resetErrorReportData() {
    SESSION_LOG_INFO << "resetErrorReportData";
    errorStep_.clear();
    lastErrorCode_ = 0;
    connectAttempts_.reset();
}

// ---- statistics ----

void ControlConnectionSession::onEventStatistics(const void *, ConnectionStatistics &statistics) {
    if (!isCurrentHandle(statistics.handle)) {
        return;
    }
    const int qos = featureHelper_->peer_qos_stat();
    // The labels below are written to this copy, which is also what the listeners receive at the
    // end.
    ConnectionStatistics report = statistics;
    for (size_t i = 0; i < report.media_streams.size(); ++i) {
        MediaStreamStatistics &stream = report.media_streams[i];
        // This has to come before the classification, which takes the encoder name as one of its
        // inputs.
        if (!support_multi_screen) {
            stream.encoder = QString::fromStdString(peerEncoderName_).toStdU16String();
        }
        auto screen = map_track_to_screen.find(stream.video_track_index);
        // A track without a mapped screen keeps the screen id it arrived with.
        if (screen != map_track_to_screen.end()) {
            stream.screen_id = screen->second;
        }
        if (qos >= 1) {
            stream.abnormal_type = classifyPeerAbnormality(stream.abnormal_analyze);
        } else {
            // The ring is shared by all streams and statsCount_ counts samples, not events: an
            // event with two streams fills two slots. The remainder wraps the index, so the oldest
            // sample is overwritten.
            StatsSample &sample = statsRing_[statsCount_ % statsRing_.size()];
            sample.currentDelay = stream.current_delay;
            sample.currentPacketLossRate = stream.current_packet_loss_rate;
            sample.frameNetworkLatency = stream.frame_network_latency;
            sample.jank = stream.jank;
            sample.frameTotalDelay = stream.frame_total_delay;
            ++statsCount_;
            // The count has already been raised here, so the 31st sample is the first to be
            // classified; before that abnormal_type stays as it came.
            if (statsCount_ > 30) {
                stream.abnormal_type = classifyStreamAbnormality(
                    stream.sending_delay_interval, stream.decode_ms_interval, stream.encoder, stream.capture_impl);
            }
        }
        // Only the first stream of the first event that has one is reported. An event without
        // streams leaves the flag unset, so the report waits for a later event.
        if (i == 0 && !statsReported_) {
            statsReported_ = true;
            const std::map<std::string, std::string> properties{
                {"type", report.candidate_type == u"relay" ? "relay" : "P2P"},
                {"terminal_ip", utf8(report.remote_ip)},
                {"client_ip", utf8(report.local_ip)},
                {"encoder", utf8(stream.encoder)},
                {"decoder", utf8(stream.decoder)},
                {"encoder_impl", utf8(stream.encoder_impl)},
                {"decoder_impl", utf8(stream.decoder_impl)},
                {"codec", utf8(stream.codec)},
                {"capture_impl", utf8(stream.capture_impl)},
                {"packets_lost_rate", printfDouble(stream.current_packet_loss_rate)},
            };
            VrelBusinessFacade::reportEvent("webrtc_connection", 0, "", properties);
        }
    }
    eventStatistics.notify(nullptr, report);
}

// Maps the peer's analysis text and the current picture settings to a numeric code, with 0 for
// nothing abnormal. For "abnormal_network", quality 5 gives 3 when fps_ is 1 and 2 otherwise;
// another quality gives 3 at the lowest settings and 1 above them.
int ControlConnectionSession::classifyPeerAbnormality(const std::u16string &analysis) const {
    if (analysis == u"abnormal_none") {
        return 0;
    }
    const int quality = toPbVideoQuality(screen_ != nullptr ? screen_->currentVideoQuality() : 0);
    const int bitrate = screen_ != nullptr ? screen_->customBitrate() : 0;
    // A bitrate of exactly 1000000 still counts as lowest. Quality 5 is neither 2 nor 6, so lowest
    // and automatic cannot both be true.
    const bool lowest = fps_ == 1 && (quality == 2 || (quality == 6 && bitrate <= 1000000));
    const bool automatic = quality == 5;
    if (analysis == u"abnormal_network") {
        if (automatic) {
            return fps_ == 1 ? 3 : 2;
        }
        return lowest ? 3 : 1;
    }
    // Tested ahead of the settings, so a driver problem gives 7 at any quality.
    if (analysis == u"abnormal_controlled_driver") {
        return 7;
    }
    // Above the lowest settings the remaining texts, unknown ones included, are told apart by
    // settings alone: quality 5 with fps_ 1 gives 4. Only at the lowest settings does the named
    // source decide between 8 and 9, and an unknown text ends as 0.
    if (!lowest) {
        if (automatic) {
            return fps_ == 1 ? 4 : 5;
        }
        return 6;
    }
    if (analysis == u"abnormal_controlled_source") {
        return 8;
    }
    if (analysis == u"abnormal_controller_source") {
        return 9;
    }
    return 0;
}

void ControlConnectionSession::onStreamerReportEvent(const void *, ReportEventNotification &notification) {
    if (!isCurrentHandle(notification.handle)) {
        return;
    }
    // Name and data pass through unchanged, so one call with both flags is enough here, while the
    // connection report needs two calls because its keys differ.
    DataReport::reportRawString(notification.event_name, notification.data, false,
                                DataReport::kAnalytics | DataReport::kCounting);
}
