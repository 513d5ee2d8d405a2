// Rooms and signaling, device sharing and remote assistance.
//
// A room or share-info reply that turns out malformed reaches the caller with
// code -1 and the failure's message, never with the server's code 0: the
// session or the sharing view would otherwise go on with empty room data.

#include <Poco/JSON/Array.h>

#include "base/log/log.h"
#include "biz_common/vrel-business/src/vrel_api_paths.h"
#include "biz_common/vrel-business/src/vrel_json.h"
#include "biz_common/vrel-business/src/vrel_reply.h"
#include "biz_common/vrel-business/src/vrelbusiness.h"
#include "biz_common/vrel-business/src/vrelbusiness_request.h"
#include "biz_common/vrel-business/src/vreldevice.h"
#include "biz_common/vrel-business/src/vrellogin.h"

using namespace VrelReply;
using VrelJsonRead::required;

namespace {

// Counted in microseconds, the unit in which the HTTP layer reads a request's timeout. That layer
// turns it into one due time which retries inherit, so the 65 seconds cover all attempts together.
// While another address could still be tried, an attempt may spend at most half of what is left on
// connecting, here 32.5 seconds.
constexpr int64_t kJoinByConfirmTimeoutMicros = 65 * VrelBusinessRequest::kMicrosPerSecond;

// Appends without clearing, so the record must come in with an empty list. An empty array is
// accepted and leaves the list empty.
void readSignalingList(const DataPtr &data, RoomResponse &r) {
    Poco::JSON::Array::Ptr list = requireArray(data, "signaling_list");
    for (size_t i = 0; i < list->size(); ++i) {
        // Poco converts each element to text: a number 7 becomes "7", while a null element throws
        // and ends the reading of the whole reply.
        r.signalingList.push_back(list->getElement<std::string>(static_cast<unsigned>(i)));
    }
}

// The token and the report token and URL are demanded, while the timings and the report server
// address may be missing. This is the one reader that sets maxReconnectDelta; it leaves
// internationalConnect and publisherPlatform at their initial values.
void readCreatedRoom(const DataPtr &data, RoomResponse &r) {
    r.token = required<std::string>(data, "token");
    r.wsConnectTimeoutMs = optionalOr<int32_t>(data, "ws_connect_timeout_ms");
    r.maxReconnectDelta = optionalOr<int32_t>(data, "max_reconnect_delta");
    r.reportToken = required<std::string>(data, "report_token");
    r.reportUrl = required<std::string>(data, "report_url");
    r.reportServerAddress = optionalOr<std::string>(data, "report_server_address");
    r.streamerRetryDeltaMs = optionalOr<int32_t>(data, "streamer_retry_delta_ms");
    readSignalingList(data, r);
}

// Unlike in a created room, the token is optional here, so a join that succeeds does not prove
// that a token came with it. The report token and URL are still demanded. maxReconnectDelta is not
// read and stays 0.
void readJoinedRoom(const DataPtr &data, RoomResponse &r) {
    r.token = optionalOr<std::string>(data, "token");
    r.wsConnectTimeoutMs = optionalOr<int32_t>(data, "ws_connect_timeout_ms");
    r.reportToken = required<std::string>(data, "report_token");
    r.reportUrl = required<std::string>(data, "report_url");
    r.reportServerAddress = optionalOr<std::string>(data, "report_server_address");
    r.streamerRetryDeltaMs = optionalOr<int32_t>(data, "streamer_retry_delta_ms");
    r.internationalConnect = optionalOr<bool>(data, "international_connect");
    readSignalingList(data, r);
}

// Only signaling_list is demanded. A reply that holds nothing else still counts as well formed, so
// code that uses the share, control or publisher fields has to cope with their absence.
void readSharedRoom(const DataPtr &data, ConnectOtherDeviceResponse &r) {
    r.token = optionalOr<std::string>(data, "token");
    r.shareId = optionalOr<std::string>(data, "share_id");
    r.deviceName = optionalOr<std::string>(data, "device_name");
    r.wsConnectTimeoutMs = optionalOr<int32_t>(data, "ws_connect_timeout_ms");
    r.publisherVersionName = optionalOr<std::string>(data, "publisher_version_name");
    // Assigned for each reply that is read, so the record's initial 1 does not survive this line
    // when the key is missing.
    r.publisherPlatform = optionalOr<int32_t>(data, "publisher_platform");
    r.reportToken = optionalOr<std::string>(data, "report_token");
    r.reportUrl = optionalOr<std::string>(data, "report_url");
    r.reportServerAddress = optionalOr<std::string>(data, "report_server_address");
    r.streamerRetryDeltaMs = optionalOr<int32_t>(data, "streamer_retry_delta_ms");
    r.deviceBinding = optionalOr<std::string>(data, "device_binding");
    r.publisherDeviceId = optionalOr<std::string>(data, "publisher_device_id");
    r.controlId = optionalOr<std::string>(data, "control_id");
    r.internationalConnect = optionalOr<bool>(data, "international_connect");
    readSignalingList(data, r);
}

// The value goes in as an integer, not as text: 30 gives {"last_controlled_interval":30}.
std::string intervalBody(int64_t lastControlledInterval) {
    Poco::JSON::Object object;
    object.set("last_controlled_interval", lastControlledInterval);
    return vrelJsonText(object);
}

// Common path of the three create calls, which differ in the API path and in logResponse alone. An
// empty callback ends it before anything is sent, so no room is requested that nobody could
// receive.
void createRoomAt(const std::string &path, int64_t lastControlledInterval, RoomCallback callback, bool logResponse) {
    if (!callback) {
        return;
    }
    // Kept in a named local because makeRequest takes its address, which a temporary does not
    // have.
    const std::string body = intervalBody(lastControlledInterval);
    VrelHttpRequest request = makeRequest("POST", path, &body, kDeviceHeaders | kUserAuth);
    // The callback is captured by value: the reply is handled on a pool thread, possibly after
    // this function and its parameters are gone.
    dispatch(
        request, [callback](const VrelHttpResponse &response) { VrelDevice::onCreateRoomCallback(response, callback); },
        Send{logResponse, false, false});
}

// Shared by the three calls whose reply readSharedRoom reads. A timeoutMicros of 0 means no own
// limit: the HTTP layer uses a request's timeout only when it is above 0 and takes the manager's
// default otherwise. The request is sent even when the callback is empty.
void joinShared(const std::string &path, const std::string &body, int64_t timeoutMicros,
                ConnectOtherDeviceCallback callback) {
    VrelHttpRequest request = makeRequest("POST", path, &body, kStandard, timeoutMicros);
    dispatch(request, [callback](const VrelHttpResponse &response) {
        VrelDevice::parseConnectOtherDeviceResponse(response, callback);
    });
}

// An empty user id counts as a guest. The login is asked anew on each call, so a sign-in between
// shareDevice and uploadShareSign makes the second take the signed-in path although the first took
// the guest one. The login object must already exist.
bool isGuest() {
    return VrelBusinessEntry::instance()->getLogin()->getUserId().empty();
}

} // namespace

// ---- Rooms ----

void VrelDevice::createRoom(int64_t lastControlledInterval, RoomCallback callback) {
    createRoomAt(VrelApiPath::kRoomCreate, lastControlledInterval, std::move(callback), false);
}

// The caller chooses the guest path by calling this method; isGuest() is not consulted, so a
// signed-in user would be sent there too.
void VrelDevice::createGuestRoom(int64_t lastControlledInterval, RoomCallback callback) {
    createRoomAt(VrelApiPath::kGuestRoomCreate, lastControlledInterval, std::move(callback), false);
}

// The reply goes through the same reader as a new room's, so it must again carry token,
// report_token and report_url. Of the three create calls, this one passes true for logResponse.
void VrelDevice::refetchCreateRoom(int64_t lastControlledInterval, RoomCallback callback) {
    createRoomAt(VrelApiPath::kRoomCreateRefetch, lastControlledInterval, std::move(callback), true);
}

// Called from the free function createRoomAt, so it has to stay static and accessible from outside
// the class.
void VrelDevice::onCreateRoomCallback(const VrelHttpResponse &response, RoomCallback callback) {
    // A function-local static is initialized once even when several pool threads handle their
    // first replies together, and it is const, so they can share it without a lock.
    static const Rule rule{"onCreateRoomCallback", Guard::Skip, Check::Checker, Expiry::None, Policy::FailMsg};
    handle<RoomResponse>(rule, response, callback, readCreatedRoom);
}

// Parses the reply into a record first and delivers it in a second step, unlike the other calls
// that leave both to one handler. The gap between the two is where an expired token can stop the
// delivery.
void VrelDevice::joinRoomByDevice(const std::string &deviceId, bool forceJoin, RoomCallback callback) {
    Poco::JSON::Object object;
    object.set("force_join", forceJoin);
    const std::string body = vrelJsonText(object);
    // The id is encoded because it becomes part of the path: a raw slash or question mark in it
    // would change which resource is addressed.
    VrelHttpRequest request = makeRequest("POST", VrelApiPath::kRoomJoinByDevice + "/" + vrelEncodePathArg(deviceId),
                                          &body, kDeviceHeaders | kUserAuth);
    dispatch(request, [callback](const VrelHttpResponse &response) {
        RoomResponse room = parseSignalingResponse(response);
        // Expiry is judged after the data was read.
        if (room.code == kTokenExpiredCode &&
            runTokenExpired(Rule{"joinRoomByDevice", Guard::After, Check::Checker, Expiry::Yes, Policy::FailMsg})) {
            // Once runTokenExpired returns true, the caller's callback is not invoked from here.
            // If it returns false, the record goes out with the expired code still in it.
            return;
        }
        deliver(callback, room);
    });
}

// Turns the callback style of handle() into a return value: the local callback copies the record
// into out. This relies on handle() calling it before it returns, since the callback holds a
// reference to a local variable.
RoomResponse VrelDevice::parseSignalingResponse(const VrelHttpResponse &response) {
    static const Rule rule{"parseSignalingResponse", Guard::After, Check::Checker, Expiry::None, Policy::FailMsg};
    RoomResponse out;
    // Gives the status a definite value for the case that handle() returns without calling keep.
    out.httpStatusCode = 0;
    std::function<void(const RoomResponse &)> keep = [&out](const RoomResponse &r) { out = r; };
    handle<RoomResponse>(rule, response, keep, readJoinedRoom);
    return out;
}

// The new token is read as an optional field by readSharedRoom, so check that it is there before
// using it, even when the code reports success.
void VrelDevice::refetchRoomToken(const std::string &token, ConnectOtherDeviceCallback callback) {
    joinShared(VrelApiPath::kRoomJoinRefetch, vrelJsonText({{"token", token}}), 0, std::move(callback));
}

// Sends the same two values, connect_id and connect_code, that parseDeviceShareInfoResponse reads
// for the device being shared.
void VrelDevice::connectOtherDevice(const std::string &connectId, const std::string &connectCode,
                                    ConnectOtherDeviceCallback callback) {
    joinShared(VrelApiPath::kRoomJoinShareByCode,
               vrelJsonText({{"connect_id", connectId}, {"connect_code", connectCode}}), 0, std::move(callback));
}

// Sends a control id in place of a connect code, and is the only user of joinShared with a time
// limit of its own.
void VrelDevice::queryJoinRoomByConfirm(const std::string &connectId, const std::string &controlId,
                                        ConnectOtherDeviceCallback callback) {
    joinShared(VrelApiPath::kRoomJoinShareByConfirmation,
               vrelJsonText({{"connect_id", connectId}, {"control_id", controlId}}), kJoinByConfirmTimeoutMicros,
               std::move(callback));
}

// Common end of refetchRoomToken, connectOtherDevice and queryJoinRoomByConfirm; a change to the
// rule or the reader affects all three.
void VrelDevice::parseConnectOtherDeviceResponse(const VrelHttpResponse &response,
                                                 ConnectOtherDeviceCallback callback) {
    static const Rule rule{"parseConnectOtherDeviceResponse", Guard::After, Check::Checker, Expiry::Yes,
                           Policy::FailMsg};
    handle<ConnectOtherDeviceResponse>(rule, response, callback, readSharedRoom);
}

void VrelDevice::clearRoomByDevice(const std::string &deviceId, CommonCallback callback) {
    VrelHttpRequest request =
        makeRequest("POST", VrelApiPath::kRoomClearByDevice + vrelEncodePathArg(deviceId), nullptr, kStandard);
    // A malformed reply reaches the caller with code -1 instead of being dropped.
    static const Rule rule{"clearRoomByDevice", Guard::Skip, Check::Checker, Expiry::Yes, Policy::Fresh};
    // With no reader passed, the caller gets just the common result fields. The rule is static, so
    // it still exists when the reply is handled after this method has returned.
    dispatch(request, makeHandler<CommonResponse>(rule, std::move(callback), nullptr));
}

// ---- Sharing and remote assistance ----

namespace {

// The calls that use this differ in method and path only and send no body.
void shareInfo(const std::string &method, const std::string &path, DeviceShareInfoCallback callback) {
    VrelHttpRequest request = makeRequest(method, path, nullptr, kDeviceHeaders | kUserAuth);
    dispatch(request, [callback](const VrelHttpResponse &response) {
        VrelDevice::parseDeviceShareInfoResponse(response, callback);
    });
}

} // namespace

// Both values are demanded because connectOtherDevice has to send both: an id without its code, or
// the reverse, could not be used to connect.
void VrelDevice::parseDeviceShareInfoResponse(const VrelHttpResponse &response, DeviceShareInfoCallback callback) {
    static const Rule rule{"parseDeviceShareInfoResponse", Guard::Skip, Check::Checker, Expiry::Yes, Policy::FailMsg};
    handle<DeviceShareInfoResponse>(rule, response, callback, [](const DataPtr &data, DeviceShareInfoResponse &r) {
        r.connectId = required<std::string>(data, "connect_id");
        r.connectCode = required<std::string>(data, "connect_code");
    });
}

// Guests and signed-in users have separate paths here. The query and refresh-id calls below have
// no such branch and use one path for both.
void VrelDevice::shareDevice(DeviceShareInfoCallback callback) {
    shareInfo("POST", isGuest() ? VrelApiPath::kGuestShareInfo : VrelApiPath::kDeviceShareInfoRefresh,
              std::move(callback));
}

void VrelDevice::queryDeviceShareInfo(DeviceShareInfoCallback callback) {
    shareInfo("GET", VrelApiPath::kDeviceShareInfo, std::move(callback));
}

void VrelDevice::refreshShareDeviceId(DeviceShareInfoCallback callback) {
    shareInfo("POST", VrelApiPath::kDeviceShareInfoRefreshId, std::move(callback));
}

// Sends the same request for guests and signed-in users, and sends it even without a callback,
// unlike cancelRemoteAssist.
void VrelDevice::cancelShareDevice(CommonCallback callback) {
    VrelHttpRequest request = makeRequest("POST", VrelApiPath::kDeviceShareCancel, nullptr, kDeviceHeaders | kUserAuth);
    static const Rule rule{"cancelShareDevice", Guard::Skip, Check::Checker, Expiry::Yes, Policy::Keep};
    dispatch(request, makeHandler<CommonResponse>(rule, std::move(callback), nullptr));
}

void VrelDevice::uploadShareSign(bool canRemoteControl, const std::string &controlId, const std::string &sign,
                                 const std::string &backupSign, const std::string &controlMode, bool needConfirmation,
                                 CommonCallback callback) {
    Poco::JSON::Object object;
    object.set("can_remote_control", canRemoteControl);
    object.set("control_id", controlId);
    object.set("sign", sign);
    object.set("control_mode", controlMode);
    object.set("need_confirmation", needConfirmation);
    // Without a backup signature the key is left out entirely, so the server sees it as absent,
    // not as an empty text.
    if (!backupSign.empty()) {
        object.set("backup_sign", backupSign);
    }
    const std::string body = vrelJsonText(object);
    VrelHttpRequest request =
        makeRequest("POST", isGuest() ? VrelApiPath::kGuestRoomShareUploadSign : VrelApiPath::kRoomShareUploadSign,
                    &body, kStandard);
    dispatch(request, [callback](const VrelHttpResponse &response) {
        // The caller reads the outcome from the status and the raw body.
        CommonResponse record;
        record.httpStatusCode = response.code;
        // Fixed at -1 whatever the server said, so it must not be taken as a failure. A 200 with
        // the body {"code":0} arrives as httpStatusCode 200, code -1 and msg {"code":0}.
        record.code = -1;
        record.msg = response.content;
        deliver(callback, record);
    });
}

void VrelDevice::queryRemoteControlMode(const std::string &connectId, RemoteControlModeCallback callback) {
    const std::string body = vrelJsonText({{"connect_id", connectId}});
    VrelHttpRequest request = makeRequest("POST", VrelApiPath::kRoomShareControlMode, &body, kStandard);
    static const Rule rule{"queryRemoteControlMode", Guard::After, Check::Checker, Expiry::Logged, Policy::Keep};
    dispatch(request, makeHandler<RemoteControlModeResponse>(
                          rule, std::move(callback), [](const DataPtr &data, RemoteControlModeResponse &r) {
                              // Demanded, not defaulted: the record starts with false, so a
                              // missing key would look the same as a refusal of remote control.
                              r.canRemoteControl = required<bool>(data, "can_remote_control");
                              r.controlMode = required<std::string>(data, "control_mode");
                          }));
}

void VrelDevice::cancelRemoteAssist(const std::string &connectId, CommonCallback callback) {
    // Nothing is sent without a callback, so a caller that does not care about the result still
    // has to pass one, or the assistance is not cancelled.
    if (!callback) {
        return;
    }
    const std::string body = vrelJsonText({{"connect_id", connectId}});
    VrelHttpRequest request =
        makeRequest("POST", VrelApiPath::kRoomShareCancelRemoteAssist, &body, kDeviceHeaders | kUserAuth);
    static const Rule rule{"cancelRemoteAssist", Guard::Always, Check::Checker, Expiry::None, Policy::Reset};
    dispatch(request, makeHandler<CommonResponse>(rule, std::move(callback), nullptr));
}

// The collect id is all that is sent, and the reply is reduced to the common result fields.
void VrelDevice::notifyUserDeviceUploadLog(const std::string &collectId, CommonCallback callback) {
    const std::string body = vrelJsonText({{"collect_id", collectId}});
    VrelHttpRequest request = makeRequest("POST", VrelApiPath::kRoomNotifyUserDeviceUploadLog, &body, kStandard);
    // A malformed reply reaches the caller with code -1 instead of being dropped.
    static const Rule rule{"notifyUserDeviceUploadLog", Guard::Skip, Check::Checker, Expiry::Yes, Policy::Fresh};
    dispatch(request, makeHandler<CommonResponse>(rule, std::move(callback), nullptr));
}
