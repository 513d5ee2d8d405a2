// Network speed tests: the targets to probe and the upload of what was measured.

#include <cmath>

#include "base/log/log.h"
#include "biz_common/vrel-business/src/jsonutil.h"
#include "biz_common/vrel-business/src/vrel_api_paths.h"
#include "biz_common/vrel-business/src/vrel_json.h"
#include "biz_common/vrel-business/src/vrel_reply.h"
#include "biz_common/vrel-business/src/vrelclouddevice.h"

using namespace VrelReply;

namespace {

Rule speedRule(const char *operation) {
    return Rule{operation, Guard::After, Check::Checker, Expiry::None, Policy::Keep};
}

Poco::JSON::Array::Ptr textArray(const std::vector<std::string> &texts) {
    Poco::JSON::Array::Ptr array = new Poco::JSON::Array;
    for (const std::string &text : texts) {
        array->add(text);
    }
    return array;
}

// The upload body. Throws for a loss rate that is not a finite number: the JSON
// writer would put a bare nan or inf into the text, which no server can read.
Poco::JSON::Object speedResultBody(const CloudPcNetworkSpeedResult &result) {
    Poco::JSON::Array::Ptr items = new Poco::JSON::Array;
    for (const CloudPcSpeedResultItem &item : result.results) {
        Poco::JSON::Object::Ptr latency = new Poco::JSON::Object;
        for (const auto &[region, ms] : item.latencyDetail) {
            latency->set(region, ms);
        }
        Poco::JSON::Object::Ptr loss = new Poco::JSON::Object;
        for (const auto &[region, rate] : item.lossRateDetail) {
            if (!std::isfinite(rate)) {
                throw Poco::InvalidArgumentException("loss rate of region " + region + " is not a finite number");
            }
            loss->set(region, rate);
        }
        Poco::JSON::Object::Ptr element = new Poco::JSON::Object;
        element->set("method", item.method);
        element->set("regions", textArray(item.regions));
        element->set("latency_detail", latency);
        element->set("loss_rate_detail", loss);
        items->add(element);
    }
    Poco::JSON::Object body;
    body.set("session_id", result.sessionId);
    body.set("force", result.force);
    body.set("speed_results", items);
    return body;
}

// False (after the log line) when the result cannot be written.
bool writeSpeedResult(const CloudPcNetworkSpeedResult &result, std::string &text) {
    try {
        text = vrelJsonText(speedResultBody(result));
        return true;
    } catch (const Poco::Exception &e) {
        LOG_INFO(LogModule::Global) << "unexpected data: " << VrelJsonRead::displayText(e);
        return false;
    }
}

CloudPcSpeedInfo parseSpeedInfo(const Poco::JSON::Object::Ptr &element) {
    CloudPcSpeedInfo info;
    info.method = getJsonStringValue(element, "method");
    info.udpPort = optionalOr<uint32_t>(element, "udp_port");
    Poco::JSON::Array::Ptr regions = requireArray(element, "regions");
    for (size_t i = 0; i < regions->size(); ++i) {
        info.regions.push_back(regions->get(static_cast<unsigned>(i)).convert<std::string>());
    }
    Poco::JSON::Object::Ptr udpIp = element->getObject("udp_ip");
    if (!udpIp) {
        throw Poco::NullPointerException("udp_ip is not an object");
    }
    for (const auto &[region, address] : *udpIp) { // members sorted by name
        info.udpIp[region] = address.convert<std::string>();
    }
    return info;
}

} // namespace

std::vector<CloudPcSpeedInfo> VrelCloudDevice::parseSpeedInfos(const Poco::JSON::Object::Ptr &data) {
    std::vector<CloudPcSpeedInfo> infos;
    Poco::JSON::Array::Ptr list = data->getArray("speed_infos");
    if (!list) {
        return infos;
    }
    for (size_t i = 0; i < list->size(); ++i) {
        // extract() gives the library's own messages for a null or non-object element.
        infos.push_back(parseSpeedInfo(list->get(static_cast<unsigned>(i)).extract<Poco::JSON::Object::Ptr>()));
    }
    return infos;
}

void VrelCloudDevice::queryCloudPcNetworkSpeed(const CloudCallback<QueryCloudPcNetworkSpeedResponse> &callback,
                                               bool testOnly) {
    VrelHttpRequest request = makeRequest(testOnly ? "DELETE" : "GET", VrelApiPath::kCloudPcNetworkSpeed, nullptr,
                                          kDeviceHeaders | kUserAuth);
    // Not the common handler: a readable test-only reply ends before the data
    // is read and reaches no callback, while a malformed one still does.
    dispatch(request, [callback, testOnly](const VrelHttpResponse &response) {
        const Rule rule = speedRule("queryCloudPcNetworkSpeed");
        QueryCloudPcNetworkSpeedResponse record;
        record.httpStatusCode = 0;
        try {
            DataPtr data = checkEnvelope(response, record);
            if (testOnly) {
                LOG_INFO(LogModule::Global) << "just use in test env";
                return;
            }
            if (data) {
                record.sessionId = getJsonStringValue(data, "session_id");
                record.speedInfos = parseSpeedInfos(data);
            }
        } catch (const Poco::Exception &e) {
            applyPolicy(rule, e, response, record);
        }
        deliver(callback, record);
    });
}

std::string VrelCloudDevice::genrateCloudPcNetworkSpeedResult(const CloudPcNetworkSpeedResult &result) {
    std::string text;
    return writeSpeedResult(result, text) ? text : std::string("{}");
}

void VrelCloudDevice::uploadCloudPcNetworkSpeedResult(
    const CloudPcNetworkSpeedResult &result, const CloudCallback<UploadCloudPcNetworkSpeedResultResponse> &callback) {
    std::string body;
    if (!writeSpeedResult(result, body)) {
        // An empty result would tell the server this test measured nothing.
        UploadCloudPcNetworkSpeedResultResponse refused;
        refused.httpStatusCode = 0;
        deliver(callback, refused);
        return;
    }
    VrelHttpRequest request = makeRequest("POST", VrelApiPath::kCloudPcNetworkSpeed, &body, kStandard);
    dispatch(request, makeHandler<UploadCloudPcNetworkSpeedResultResponse>(speedRule("uploadCloudPcNetworkSpeedResult"),
                                                                           callback, nullptr));
}
