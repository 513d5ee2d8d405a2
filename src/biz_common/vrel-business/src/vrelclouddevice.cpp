/*
 * Each operation here builds one HTTP request on the calling thread, hands it to dispatch with a
 * handler, and has a small reader lambda turn the reply's data object into the typed response its
 * callback receives. sendCloud joins these pieces under the rule from cloudRule, envelopeOnly
 * covers the replies without data to read, and bootCheck goes to dispatch directly with a rule of
 * its own. The static parsers nest, from a list down to its entries and their inner arrays, and
 * report malformed input by throwing out of the reader. No state is kept between calls, so nothing
 * here enforces an order among queueing, booting and shutting down.
 */
#include "biz_common/vrel-business/src/vrelclouddevice.h"

#include "base/log/log.h"
#include "biz_common/vrel-business/src/jsonutil.h"
#include "biz_common/vrel-business/src/vrel_api_paths.h"
#include "biz_common/vrel-business/src/vrel_deployment.h"
#include "biz_common/vrel-business/src/vrel_json.h"
#include "biz_common/vrel-business/src/vrel_reply.h"
#include "biz_common/vrel-business/src/vrelbusiness_request.h"

using namespace VrelReply;

namespace {

// The limit for the queue ticket and boot info calls, which wait on the caller's own thread.
// Time-outs are passed in microseconds, so 150 s is 150 times kMicrosPerSecond, just as
// kSessionTimeoutMicros spells 2 s as 2 * 1000 * 1000.
constexpr int64_t kBlockingTimeoutMicros = 150 * VrelBusinessRequest::kMicrosPerSecond;
// The reply code on which turnOnCloudPc reads the alert text; with another code that field keeps
// its default.
constexpr int32_t kBalanceInsufficientCode = 4035;

// The common values of the cloud PC operations: guard after, the common
// checker, no token expiry, policy keep.
Rule cloudRule(const char *operation) {
    // The values are positional, so they have to follow the order Rule declares. bootCheck differs
    // from this set only in its policy, Reset instead of Keep.
    return Rule{operation, Guard::After, Check::Checker, Expiry::None, Policy::Keep};
}

std::string path(const std::string &pattern, const std::string &id) {
    return VrelBusinessRequest::formatPath(pattern, id);
}

// R is spelled out at the calls that pass a lambda, because it cannot be deduced from one; the
// lambda then converts to Reader<R>. A null reader means the operation takes nothing from the data
// object. The request is a non-const reference, so callers keep it in a named local.
template <typename R>
void sendCloud(const char *operation, VrelHttpRequest &request, const CloudCallback<R> &callback,
               Reader<R> read = nullptr, Finish<R> finish = nullptr, const Send &how = Send()) {
    dispatch(request, makeHandler<R>(cloudRule(operation), callback, std::move(read), std::move(finish)), how);
}

// A request whose reply carries nothing but the envelope.
template <typename R>
void envelopeOnly(const char *operation, const std::string &method, const std::string &url,
                  const CloudCallback<R> &callback) {
    // R is deduced from the callback here, as no lambda is involved. The null body goes with the
    // header pair used for the bodyless requests of this client; requests with a body pass
    // kStandard instead.
    VrelHttpRequest request = makeRequest(method, url, nullptr, kDeviceHeaders | kUserAuth);
    sendCloud<R>(operation, request, callback);
}

// get() does not throw for an index past the end but gives an empty value, on which extract() then
// throws, so a bad index and a null element fail in the same way.
DataPtr objectAt(const Poco::JSON::Array::Ptr &list, size_t i) {
    // extract() gives the library's own messages for a null or non-object element.
    return list->get(static_cast<unsigned>(i)).extract<Poco::JSON::Object::Ptr>();
}

} // namespace

Poco::JSON::Object::Ptr VrelCloudDevice::parseCommonResponse(const VrelHttpResponse &response, CommonResponse &record) {
    return checkEnvelope(response, record);
}

// ---- Information ----

CloudDeviceInfo VrelCloudDevice::parseCloudDeviceInfo(const Poco::JSON::Object::Ptr &entry) {
    // The record is built in a local and returned whole, so an exception halfway through an entry
    // never leaves a partly filled device with the caller.
    CloudDeviceInfo d;
    d.deviceId = getJsonStringValue(entry, "device_id");
    d.alias = getJsonStringValue(entry, "alias");
    d.status = getJsonStringValue(entry, "status");
    d.platform = getJsonIntValue(entry, "platform");
    d.wallpaperUrl = getJsonStringValue(entry, "wallpaper_url");
    d.versionName = getJsonStringValue(entry, "version_name");
    if (entry->has("cpc_platform_device_info")) {
        // The parser gets the whole entry, not the member just tested for. The cost information
        // below is handled the other way round, with the inner object passed.
        d.cpcPlatformDeviceInfo = JsonUtil::JsonParser::parseCloudDevicePlatformDeviceInfo(entry);
    }
    // Read without a has() test, unlike the platform information above: the array is expected in
    // each device entry, even when nobody takes part.
    Poco::JSON::Array::Ptr participants = requireArray(entry, "participants_info");
    for (size_t i = 0; i < participants->size(); ++i) {
        DataPtr item = objectAt(participants, i);
        ParticipantInfo p;
        p.alias = getJsonStringValue(item, "alias");
        p.clientId = getJsonStringValue(item, "client_id");
        p.deviceId = getJsonStringValue(item, "device_id");
        p.platform = getJsonIntValue(item, "platform");
        p.userJoinType = getJsonIntValue(item, "user_join_type");
        p.controlledTime = getJsonIntValue(item, "controlled_time");
        d.participants.push_back(std::move(p));
    }
    return d;
}

// Tells two kinds of absence apart: null data throws, while a missing key, or a value that is not
// an array, gives an empty list. One malformed element loses the whole list, because the exception
// leaves before the return: with three entries of which the second is null, the caller gets no
// devices, not one.
std::vector<CloudDeviceInfo> VrelCloudDevice::parseCloudDeviceInfoList(const std::string &key,
                                                                       const Poco::JSON::Object::Ptr &data) {
    if (!data) {
        // The same exception type that dereferencing a null Poco pointer raises, so handlers need
        // no extra case for it.
        throw Poco::NullPointerException();
    }
    std::vector<CloudDeviceInfo> out;
    Poco::JSON::Array::Ptr list = data->getArray(key);
    if (!list) {
        return out;
    }
    for (size_t i = 0; i < list->size(); ++i) {
        out.push_back(parseCloudDeviceInfo(objectAt(list, i)));
    }
    return out;
}

void VrelCloudDevice::queryCloudDeviceInfo(const std::string &deviceId,
                                           const CloudCallback<QueryCloudDeviceInfoResponse> &callback) {
    // The short session time-out is passed here, while the device list and cost queries below
    // leave the time-out to makeRequest's default.
    VrelHttpRequest request = makeRequest("GET", path(VrelApiPath::kCloudPcInfo, deviceId), nullptr,
                                          kDeviceHeaders | kUserAuth, kSessionTimeoutMicros);
    sendCloud<QueryCloudDeviceInfoResponse>("queryCloudDeviceInfo", request, callback,
                                            [](const DataPtr &data, QueryCloudDeviceInfoResponse &r) {
                                                // A reply without "device" is no error and leaves
                                                // r.device at its defaults, so callers should look
                                                // at the device id before using the record. If the
                                                // member exists but is not an object, getObject()
                                                // returns null and the parser throws when it
                                                // dereferences the entry.
                                                if (data->has("device")) {
                                                    r.device = parseCloudDeviceInfo(data->getObject("device"));
                                                }
                                            });
}

void VrelCloudDevice::queryCloudPcDeviceList(const CloudCallback<QueryCloudPcDeviceListResponse> &callback) {
    VrelHttpRequest request = makeRequest("GET", VrelApiPath::kCloudPcList, nullptr, kDeviceHeaders | kUserAuth);
    sendCloud<QueryCloudPcDeviceListResponse>("queryCloudPcDeviceList", request, callback,
                                              [](const DataPtr &data, QueryCloudPcDeviceListResponse &r) {
                                                  // Assigned only after the whole list is parsed, so a
                                                  // failing entry leaves r.devices as it was.
                                                  r.devices = parseCloudDeviceInfoList("devices", data);
                                              });
}

void VrelCloudDevice::queryCloudDeviceCostInfo(const std::string &deviceId,
                                               const CloudCallback<QueryCloudDeviceCostInfoResponse> &callback) {
    VrelHttpRequest request =
        makeRequest("GET", path(VrelApiPath::kCloudPcCostInfo, deviceId), nullptr, kDeviceHeaders | kUserAuth);
    sendCloud<QueryCloudDeviceCostInfoResponse>(
        "queryCloudDeviceCostInfo", request, callback, [](const DataPtr &data, QueryCloudDeviceCostInfoResponse &r) {
            // The cost record keeps its defaults when the reply omits this member, which looks the
            // same to the caller as a reply holding those values.
            if (data->has("cpc_device_cost_info")) {
                r.costInfo = JsonUtil::JsonParser::parseCloudDeviceCostInfo(data->getObject("cpc_device_cost_info"));
            }
        });
}

// ---- Life cycle and queue ----

void VrelCloudDevice::parseSpecificationParams(const Poco::JSON::Array::Ptr &list,
                                               std::vector<std::vector<std::string>> &params) {
    // Rows are appended to params, which is not cleared first. For [["8", 16], ["32"]] it gains
    // the rows {"8", "16"} and {"32"}, since getElement converts a number to text; a null text
    // throws. If the second row fails, the first one stays in params.
    for (size_t i = 0; i < list->size(); ++i) {
        Poco::JSON::Array::Ptr inner = requireArrayAt(list, i, "specification_params");
        std::vector<std::string> texts;
        for (size_t j = 0; j < inner->size(); ++j) {
            texts.push_back(inner->getElement<std::string>(static_cast<unsigned>(j)));
        }
        params.push_back(std::move(texts));
    }
}

void VrelCloudDevice::parsePcTypeList(const Poco::JSON::Array::Ptr &list, std::vector<CloudPcType> &types) {
    for (size_t i = 0; i < list->size(); ++i) {
        DataPtr item = requireObjectAt(list, i, "pc_type_list");
        CloudPcType type;
        // A missing "pc_type" becomes 0 and the type is still listed. The record joins the output
        // only after its parameters have been read, so a failure in them drops this type and ends
        // the loop.
        type.pcType = optionalOr<uint32_t>(item, "pc_type");
        type.pcTypeName = getJsonStringValue(item, "pc_type_name");
        if (item->has("specification_params")) {
            parseSpecificationParams(requireArray(item, "specification_params"), type.specificationParams);
        }
        types.push_back(std::move(type));
    }
}

void VrelCloudDevice::parseCloudPcGoods(const Poco::JSON::Object::Ptr &data, std::vector<CloudPcTypeGroup> &groups) {
    // Groups go straight into the caller's vector, so those completed before a failure survive: if
    // the third of three is malformed, the first two remain. This differs from
    // parseCloudDeviceInfoList, which yields all or nothing. Only "pc_type_groups" itself is read
    // without a has() test; the type list and the tags of a group may be absent and then stay
    // empty.
    Poco::JSON::Array::Ptr list = requireArray(data, "pc_type_groups");
    for (size_t i = 0; i < list->size(); ++i) {
        DataPtr item = requireObjectAt(list, i, "pc_type_groups");
        CloudPcTypeGroup group;
        group.name = getJsonStringValue(item, "name");
        if (item->has("pc_type_list")) {
            parsePcTypeList(requireArray(item, "pc_type_list"), group.pcTypeList);
        }
        if (item->has("tags")) {
            Poco::JSON::Array::Ptr tags = requireArray(item, "tags");
            for (size_t j = 0; j < tags->size(); ++j) {
                group.tags.push_back(tags->getElement<std::string>(static_cast<unsigned>(j)));
            }
        }
        groups.push_back(std::move(group)); // a group broken off midway is dropped
    }
}

void VrelCloudDevice::queryCloudPcGoods(const CloudCallback<QueryCloudPcGoodsResponse> &callback) {
    VrelHttpRequest request = makeRequest("GET", VrelApiPath::kCloudPcGoods, nullptr, kDeviceHeaders | kUserAuth);
    sendCloud<QueryCloudPcGoodsResponse>(
        "queryCloudPcGoods", request, callback,
        [](const DataPtr &data, QueryCloudPcGoodsResponse &r) { parseCloudPcGoods(data, r.pcTypeGroups); });
}

void VrelCloudDevice::bootCheck(const std::string &pcType, CommonCallback callback) {
    VrelHttpRequest request =
        makeRequest("GET", path(VrelApiPath::kCloudPcBootCheck, pcType), nullptr, kDeviceHeaders | kUserAuth);
    // Static, so the handler can use the rule without capturing it and it still exists when the
    // reply arrives after bootCheck has returned.
    static const Rule rule{"bootCheck", Guard::After, Check::Checker, Expiry::None, Policy::Reset};
    // The outer lambda holds its own copy of the callback, because it can run after this call is
    // over. The inner one refers to that copy and is therefore valid only while the outer lambda
    // runs; it must not be stored. It wraps the caller's callback to log the HTTP response's code
    // before delivery, and takes that code by value.
    dispatch(request, [callback](const VrelHttpResponse &response) {
        handle<CommonResponse>(rule, response,
                               CommonCallback([&callback, status = response.code](const CommonResponse &r) {
                                   LOG_INFO(LogModule::Global) << "bootCheck response code: " << status;
                                   deliver(callback, r);
                               }),
                               nullptr);
    });
}

void VrelCloudDevice::createCloudPc(const std::string &name, uint32_t pcType,
                                    const CloudCallback<CreateCloudPcResponse> &callback) {
    Poco::JSON::Object object;
    // An empty name is left out instead of being sent as "", so with an empty name and type 3 the
    // body holds just "pc_type": 3.
    if (!name.empty()) {
        object.set("name", name);
    }
    object.set("pc_type", pcType);
    const std::string body = vrelJsonText(object);
    VrelHttpRequest request = makeRequest("POST", VrelApiPath::kCloudPcCreate, &body, kStandard);
    sendCloud<CreateCloudPcResponse>(
        "createCloudPc", request, callback,
        [](const DataPtr &data, CreateCloudPcResponse &r) { r.deviceId = getJsonStringValue(data, "device_id"); });
}

void VrelCloudDevice::turnOnCloudPc(const TurnOnCloudPcParam &param,
                                    const CloudCallback<TurnOnCloudPcResponse> &callback) {
    Poco::JSON::Object object;
    object.set("strategy", param.strategy);
    object.set("enable_boot_when_balance_insufficient", param.enableBootWhenBalanceInsufficient);
    object.set("force_boot_without_disk", param.forceBootWithoutDisk);
    // The launch parameters are a nested object that is sent even when both application ids are
    // empty.
    Poco::JSON::Object::Ptr app = new Poco::JSON::Object;
    app->set("cpc_app_id", param.cpcAppId);
    app->set("dapp_id", param.dappId);
    object.set("prepare_launch_app_params", app);
    const std::string body = vrelJsonText(object);
    VrelHttpRequest request = makeRequest("POST", path(VrelApiPath::kCloudPcBoot, param.deviceId), &body, kStandard);
    sendCloud<TurnOnCloudPcResponse>("turnOnCloudPc", request, callback,
                                     [](const DataPtr &data, TurnOnCloudPcResponse &r) {
                                         // This depends on the envelope's code being stored in r
                                         // before the reader runs.
                                         if (r.code == kBalanceInsufficientCode) {
                                             r.balanceAlertText = getJsonStringValue(data, "balance_alert_text");
                                         }
                                     });
}

void VrelCloudDevice::queryCloudDeviceQueueUpInfo(const std::string &deviceId, const std::string &token,
                                                  const CloudCallback<QueryCloudDeviceQueueUpInfoResponse> &callback) {
    // An empty token means a request without any body, not a body with an empty token. The body
    // pointer and the header flags below test the same condition and have to change together.
    const std::string body = token.empty() ? std::string() : vrelJsonText({{"token", token}});
    // The main endpoint is put in front explicitly; the calls that do not block pass the bare
    // path.
    const std::string url = VrelDeployment::current().mainEndpoint + path(VrelApiPath::kCloudPcQueueTicket, deviceId);
    VrelHttpRequest request =
        makeRequest("POST", url, token.empty() ? nullptr : &body,
                    token.empty() ? kDeviceHeaders | kUserAuth : kStandard, kBlockingTimeoutMicros);
    sendCloud<QueryCloudDeviceQueueUpInfoResponse>(
        "queryCloudDeviceQueueUpInfo", request, callback,
        [](const DataPtr &data, QueryCloudDeviceQueueUpInfoResponse &r) {
            // Missing numbers turn into 0, so a position or wait time of 0 cannot be told from one
            // the server left out.
            r.estimateWaitTime = optionalOr<uint32_t>(data, "estimate_wait_time");
            r.token = getJsonStringValue(data, "token");
            r.position = optionalOr<uint32_t>(data, "position");
            r.confirmationTimeout = optionalOr<uint32_t>(data, "confirmation_timeout");
        },
        nullptr, Send{true, false, true});
}

void VrelCloudDevice::queueUpConfirmCloudDevice(const std::string &deviceId,
                                                const CloudCallback<QueueUpConfirmCloudDeviceResponse> &callback) {
    envelopeOnly("queueUpConfirmCloudDevice", "POST", path(VrelApiPath::kCloudPcQueueConfirmation, deviceId), callback);
}

void VrelCloudDevice::cancelQueueUpCloudDevice(const std::string &deviceId,
                                               const CloudCallback<CancelQueueUpCloudDeviceResponse> &callback) {
    // The same path as the queue query, told apart by the method: POST there, DELETE here.
    envelopeOnly("cancelQueueUpCloudDevice", "DELETE", path(VrelApiPath::kCloudPcQueueTicket, deviceId), callback);
}

void VrelCloudDevice::queryCloudDeviceBootInfo(const std::string &deviceId,
                                               const CloudCallback<QueryCloudDeviceBootInfoResponse> &callback) {
    const std::string url = VrelDeployment::current().mainEndpoint + path(VrelApiPath::kCloudPcBootInfo, deviceId);
    // A POST without a body. No reader is given either, so the callback learns the outcome from
    // the envelope alone, after a wait of up to the blocking limit.
    VrelHttpRequest request = makeRequest("POST", url, nullptr, kDeviceHeaders | kUserAuth, kBlockingTimeoutMicros);
    sendCloud<QueryCloudDeviceBootInfoResponse>("queryCloudDeviceBootInfo", request, callback, nullptr, nullptr,
                                                Send{true, false, true});
}

void VrelCloudDevice::cancelCloudDeviceBootFailedInfo(
    const std::string &deviceId, const CloudCallback<CancelCloudDeviceBootFailedInfoResponse> &callback) {
    envelopeOnly("cancelCloudDeviceBootFailedInfo", "DELETE", path(VrelApiPath::kCloudPcBootFailures, deviceId),
                 callback);
}

void VrelCloudDevice::turnOffCloudPc(const std::string &deviceId,
                                     const CloudCallback<TurnOffCloudPcResponse> &callback) {
    envelopeOnly("turnOffCloudPc", "POST", path(VrelApiPath::kCloudPcOffline, deviceId), callback);
}

void VrelCloudDevice::deleteCloudPc(const std::string &deviceId, const CloudCallback<DeleteCloudPcResponse> &callback) {
    // The request goes out without a look at the PC's state; callers that need it turned off first
    // have to wait for the callback of turnOffCloudPc.
    envelopeOnly("deleteCloudPc", "DELETE", path(VrelApiPath::kCloudPcDelete, deviceId), callback);
}
