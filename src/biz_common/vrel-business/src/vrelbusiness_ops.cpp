/*
 * Turns the client's operations into HTTP requests: each builds a path and often a JSON body,
 * starts the request and leaves the answer to a matching VrelResponseHandler function, which gets
 * the caller's callback. Most requests take the send() route, which adds the device and user
 * headers; calls to outside hosts take the bare route without them. Handlers capture what they
 * need by value, because a pooled request can finish after the method has returned and its
 * reference parameters are gone. The plugin ticket is the exception to the pool: it is fetched
 * synchronously. The QR code methods return without a request when their callback is empty.
 */
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "base/log/log.h"
#include "biz_common/utils/ini_settings_text.h"
#include "biz_common/vrel-business/src/vrel_api_paths.h"
#include "biz_common/vrel-business/src/vrel_deployment.h"
#include "biz_common/vrel-business/src/vrel_json.h"
#include "biz_common/vrel-business/src/vrel_response_handlers.h"
#include "biz_common/vrel-business/src/vrelbusiness.h"
#include "biz_common/vrel-business/src/vrelbusiness_request.h"
#include "biz_common/vrel-business/src/vrelhttpmanager.h"
#include "biz_common/vrel-business/src/vrellogin.h"
#include "platform/logged_url.h"

namespace {

using VrelBusinessRequest::formatPath;
using VrelBusinessRequest::kMicrosPerSecond;
using VrelBusinessRequest::make;
using VrelBusinessRequest::send;
using VrelBusinessRequest::setJsonBody;

// Timeouts are in microseconds, so this one is 65 * 1,000,000 = 65,000,000. It serves the calls
// whose answer the server may hold back for a while: the QR code status and the transport RPC
// request.
constexpr int64_t kLongPollTimeoutMicros = 65 * kMicrosPerSecond;
constexpr int64_t kPluginTicketTimeoutMicros = 3 * kMicrosPerSecond;
constexpr int64_t kControllableTimeoutMicros = 2 * kMicrosPerSecond;
constexpr int64_t kCheckNetworkTimeoutMicros = 1 * kMicrosPerSecond;

// Secrets go to the log as their length only.
std::string masked(const std::string &secret) {
    // A code of "1234" is logged as "<4 chars>", which still shows whether it was empty or of an
    // odd length.
    return "<" + std::to_string(secret.size()) + " chars>";
}

// A POST of `body` on `path` whose answer is a plain CommonResponse.
void postCommon(const std::string &path, const std::string &body, const CommonCallback &callback,
                const std::string &responseCodeLine,
                const char *failureText = "unexpected json data: ", int64_t timeoutMicros = 0,
                bool confidential = false) {
    // With the default timeout of 0, make() sets no timeout and the request keeps its own default.
    VrelHttpRequest request = make(path, "POST", timeoutMicros);
    // The flag has to be on the request before send(), which hands the request over to the
    // manager.
    if (confidential) {
        request.setConfidential();
    }
    // An empty body means no body at all: the JSON content type is left off too, as in
    // sendNotifyDeviceReboot.
    if (!body.empty()) {
        setJsonBody(request, body);
    }
    // responseCodeLine is copied as a string, but failureText is copied as a bare pointer. It must
    // therefore be a string literal or otherwise outlive the request; the c_str() of a local
    // string would dangle by the time the handler runs.
    send(request, [callback, responseCodeLine, failureText](const VrelHttpResponse &response) {
        VrelResponseHandler::common(response, callback, responseCodeLine, failureText);
    });
}

// A GET that leaves the business API: none of this client's identity or tokens.
void bareGet(const std::string &url, int64_t timeoutMicros, bool logResponseContent, VrelHttpCallback handler) {
    // A bare request gets its headers from the caller alone, so sendBare() is the right partner
    // for it; send() would put the device and user headers back on.
    VrelHttpRequest request = VrelBusinessRequest::makeBare(url, "GET", timeoutMicros);
    VrelBusinessRequest::sendBare(request, std::move(handler), logResponseContent);
}

} // namespace

void VrelBusinessEntry::getLoginQrCode(const LoginQrCodeCallback &callback) {
    if (!callback) {
        return;
    }
    // The POST has no body; what the server learns about the client comes from the headers.
    VrelHttpRequest request = make(VrelApiPath::kQrCodeGenLogin, "POST");
    send(request,
         [callback](const VrelHttpResponse &response) { VrelResponseHandler::loginQrCode(response, callback); });
}

void VrelBusinessEntry::getScanQrCodeStatus(const std::string &jumpUrl, int32_t loginStatus, const std::string &token,
                                            const ScanQrCodeStatusCallback &callback) {
    if (!callback) {
        return;
    }
    // The jump URL goes through loggedUrl() before it reaches the log, and the token in the body
    // is not logged here.
    LOG_INFO(LogModule::Global) << "Start scan qrcode status: jumpUrl:" << platform::loggedUrl(jumpUrl);
    Poco::JSON::Object body;
    body.set("qrcode_jump_url", jumpUrl);
    body.set("login_status", loginStatus);
    body.set("token", token);
    // The server can keep this request open until the status changes, so it needs the 65 second
    // limit rather than the default one.
    VrelHttpRequest request = make(VrelApiPath::kQrCodeLoginStatus, "POST", kLongPollTimeoutMicros);
    setJsonBody(request, vrelJsonText(body));
    // jumpUrl is captured as well because the handler needs it next to the answer.
    send(request, [jumpUrl, callback](const VrelHttpResponse &response) {
        VrelResponseHandler::scanQrCodeStatus(response, jumpUrl, callback);
    });
}

void VrelBusinessEntry::getQrCode(const WolGuideInfo &info, const QrCodeCallback &callback) {
    if (!callback) {
        return;
    }
    // The router and board details form a nested object under "data"; the outer object tells the
    // server which kind of code to make. getRemoteAssistWebShareId uses the same two-level shape
    // with another code_type, and both answers go to the same qrCode handler.
    Poco::JSON::Object data;
    data.set("board_manufacturer", info.boardManufacturer);
    data.set("router_support_wol", info.routerSupportWol);
    data.set("router_model", info.routerModel);
    data.set("router_name", info.routerName);
    data.set("router_type", info.routerType);
    data.set("router_sn", info.routerSn);
    data.set("device_name", info.deviceName);
    data.set("version", 1);
    Poco::JSON::Object body;
    body.set("code_type", "wol_guide");
    body.set("same_user_limit", true);
    body.set("data", data);
    VrelHttpRequest request = make(VrelApiPath::kQrCodeAbstract, "POST");
    setJsonBody(request, vrelJsonText(body));
    send(request, [callback](const VrelHttpResponse &response) { VrelResponseHandler::qrCode(response, callback); });
}

void VrelBusinessEntry::getRemoteAssistWebShareId(bool controlledLogin, const std::string &deviceId,
                                                  const std::string &code, const std::string &userName,
                                                  const std::u16string &system, const QrCodeCallback &callback) {
    if (!callback) {
        return;
    }
    Poco::JSON::Object data;
    data.set("deviceId", deviceId);
    // An empty code is left out of the object, so the server sees a missing key and not an empty
    // string.
    if (!code.empty()) {
        data.set("code", code);
    }
    data.set("user_name", userName);
    // system arrives as UTF-16 and is converted, as the JSON text is built from UTF-8 strings.
    data.set("system", IniText::toUtf8(system));
    data.set("version", 1);
    // Sent as the number 1 or 0, unlike the flags of the outer object, which are JSON booleans.
    data.set("controlledLogin", controlledLogin ? 1 : 0);
    Poco::JSON::Object body;
    body.set("code_type", "remote_assist");
    body.set("same_user_limit", false);
    body.set("generate_ip_info", true);
    body.set("data", data);
    // The same flag also picks the endpoint: true goes to the user path, false to the guest path.
    // The body is the same for both apart from the controlledLogin value.
    VrelHttpRequest request =
        make(controlledLogin ? VrelApiPath::kQrCodeAbstract : VrelApiPath::kGuestQrCodeAbstract, "POST");
    setJsonBody(request, vrelJsonText(body));
    send(request, [callback](const VrelHttpResponse &response) { VrelResponseHandler::qrCode(response, callback); });
}

// The failure text and the timeout of 0 passed below equal the defaults of postCommon. They are
// spelled out because the confidential flag is the last parameter and cannot be given without
// them.
void VrelBusinessEntry::realnameRequest(const std::string &realname, const std::string &idNumber, int32_t category,
                                        const CommonCallback &callback) {
    Poco::JSON::Object body;
    body.set("realname", realname);
    body.set("id_number", idNumber);
    body.set("category", category);
    // A name and an id number: never over plain HTTP.
    postCommon(VrelApiPath::kUserVerifyRealname, vrelJsonText(body), callback,
               "realnameRequest response code: ", "unexpected json data: ", 0, true);
}

void VrelBusinessEntry::requestSmsCodeUnlock(const std::string &validateType, const CommonCallback &callback) {
    LOG_INFO(LogModule::Global) << "type: " << validateType;
    VrelHttpRequest request = make(VrelApiPath::kClientLockSendCode, "POST");
    // Marked confidential like the unlock request in verifySafeLock; the two belong to the same
    // unlock flow and share the lockCode handler.
    request.setConfidential();
    setJsonBody(request, vrelJsonText({{"validate_type", validateType}}));
    send(request, [callback](const VrelHttpResponse &response) { VrelResponseHandler::lockCode(response, callback); });
}

void VrelBusinessEntry::verifySafeLock(const std::string &validateType, const std::string &code,
                                       const CommonCallback &callback) {
    // The code is a secret, so the log gets its length through masked().
    LOG_INFO(LogModule::Global) << "type: " << validateType << ", code: " << masked(code);
    VrelHttpRequest request;
    // Without a nonce the answer could be replayed; the manager refuses to send
    // a request whose nonce could not be made and answers it with -1.
    if (!request.setNonce()) {
        // There is no return here on purpose of the contract: the request still goes to the
        // manager, and its -1 answer reaches the callback through the usual handler. Returning
        // early would leave the caller waiting for a callback that never comes.
        LOG_ERROR(LogModule::Global) << "no secure nonce for the unlock request";
    }
    request.setUrl(VrelApiPath::kClientLockReset);
    request.setMethod("POST");
    // The unlock code: never over plain HTTP.
    request.setConfidential();
    setJsonBody(request, vrelJsonText({{"validate_type", validateType}, {"code", code}}));
    send(request, [callback](const VrelHttpResponse &response) { VrelResponseHandler::lockCode(response, callback); });
}

void VrelBusinessEntry::queryPluginTicket(const std::string &pluginIdent, const PluginTicketCallback &callback) {
    // Joining the main endpoint and the path gives a full URL, so this request does not follow the
    // current API address as a path starting with "/" would.
    VrelHttpRequest request = make(VrelDeployment::current().mainEndpoint + VrelApiPath::kUserTicketForPlugin, "POST",
                                   kPluginTicketTimeoutMicros);
    setJsonBody(request, vrelJsonText({{"plugin_ident", pluginIdent}}));
    // send() is bypassed for the synchronous call, so the two header steps it normally does must
    // be done here, before the request is handed over.
    request.addDeviceHeaders();
    request.addUserAuthHeaders();
    // This blocks the calling thread until the request is done, which is why it has a limit of 3
    // seconds. Avoid calling it from a thread that must stay responsive.
    httpManager_->sendRequestSync(
        request,
        [callback](const VrelHttpResponse &response) { VrelResponseHandler::pluginTicket(response, callback); }, true);
}

void VrelBusinessEntry::getThirdFeedbackToken(const ThirdFeedbackTokenCallback &callback) {
    VrelHttpRequest request = make(VrelApiPath::kFeedback3rdConfigure, "GET");
    // The answer carries a token: it is kept out of the log.
    send(
        request,
        [callback](const VrelHttpResponse &response) { VrelResponseHandler::thirdFeedbackToken(response, callback); },
        false);
}

void VrelBusinessEntry::getUploadLogToken(const UploadFileTokenCallback &callback) {
    VrelHttpRequest request = make(VrelApiPath::kToolFpTokenLogArchive, "GET");
    // The answer carries an upload token: it is kept out of the log.
    send(
        request,
        [callback](const VrelHttpResponse &response) { VrelResponseHandler::uploadLogToken(response, callback); },
        false);
}

void VrelBusinessEntry::getUploadFileToken(const UploadFileTokenCallback &callback) {
    VrelHttpRequest request = make(VrelApiPath::kToolFpTokenFile, "GET");
    send(
        request,
        [callback](const VrelHttpResponse &response) { VrelResponseHandler::uploadFileToken(response, callback); },
        false);
}

// The body is passed on as it is with a JSON content type, so the caller must supply finished JSON
// text. An empty string would be posted without body and content type.
void VrelBusinessEntry::sendModifyAppFlag(const std::string &body, CommonCallback callback) {
    LOG_INFO(LogModule::Global) << "sendData:" << body;
    postCommon(VrelApiPath::kRoomAppFlag, body, callback, "sendModifyAppFlag response code: ");
}

void VrelBusinessEntry::uploadControlMode(const std::string &controlId, bool allowControl,
                                          const std::string &controlMode, const CommonCallback &callback) {
    Poco::JSON::Object body;
    body.set("control_id", controlId);
    body.set("allow_control", allowControl);
    body.set("control_mode", controlMode);
    // An empty user id counts as a guest. The choice is made from the login state at the time of
    // the call, so the login has to be set first. uploadShareByConfirmation decides the same way.
    const bool user = !login_->getUserId().empty();
    postCommon(user ? VrelApiPath::kRoomShareUploadControlMode : VrelApiPath::kGuestRoomShareUploadControlMode,
               vrelJsonText(body), callback, "uploadControlMode response code: ");
}

void VrelBusinessEntry::uploadShareByConfirmation(const std::string &controlId, bool allowControl, bool needPassword,
                                                  const CommonCallback &callback) {
    Poco::JSON::Object body;
    body.set("control_id", controlId);
    body.set("allow_control", allowControl);
    body.set("need_password", needPassword);
    const bool user = !login_->getUserId().empty();
    // The failure text differs from the default of postCommon by one hyphen, "json-data"; anything
    // that matches on the text has to allow for both.
    postCommon(user ? VrelApiPath::kRoomShareConfirmation : VrelApiPath::kGuestRoomShareConfirmation,
               vrelJsonText(body), callback, "uploadShareByConfirmation response code: ", "unexpected json-data: ");
}

void VrelBusinessEntry::uploadControllable(bool controllable, const CommonCallback &callback) {
    Poco::JSON::Object body;
    body.set("controllable", controllable);
    // The limit here is 2 seconds, given in place of the default 0.
    postCommon(VrelApiPath::kDeviceControllable, vrelJsonText(body), callback,
               "uploadControllable response code: ", "unexpected json data: ", kControllableTimeoutMicros);
}

void VrelBusinessEntry::sendNotifyDeviceReboot(const std::string &deviceId, const CommonCallback &callback) {
    // The device id is placed in the path, percent-encoded by formatPath, and is the sole argument
    // the server needs, so the body stays empty.
    postCommon(formatPath(VrelApiPath::kDeviceReboot, deviceId), std::string(), callback,
               "sendNotifyDeviceReboot response code: ");
}

void VrelBusinessEntry::sendWakingDevice(const std::string &deviceId, const WakeDeviceCallback &callback) {
    VrelHttpRequest request = make(formatPath(VrelApiPath::kDeviceWakeOnLanReq, deviceId), "POST");
    send(request,
         [callback](const VrelHttpResponse &response) { VrelResponseHandler::wakeDevice(response, callback); });
}

void VrelBusinessEntry::sendNotifyMessageByUser(const std::string &userId, const std::string &body) {
    // The id is appended to the path instead of filling a "%s", so it has to be encoded here by
    // hand. Raw, an id such as "a/b" would add a path segment.
    VrelHttpRequest request = make(VrelApiPath::kRoomNotifyUser + vrelEncodePathArg(userId), "POST");
    setJsonBody(request, body);
    // There is no callback: the outcome goes to the handler and the caller is not told about it.
    send(request, [](const VrelHttpResponse &response) { VrelResponseHandler::notifyMessageByUser(response); });
}

void VrelBusinessEntry::sendTransportRpcRequest(const TransportRpcRequest &rpc,
                                                const TransportRpcRequestCallback &callback) {
    LOG_INFO(LogModule::Global) << "start transport rpc request, p:" << rpc.p
                                << ", need_response:" << (rpc.needResponse ? 1 : 0);
    Poco::JSON::Object body;
    body.set("p", rpc.p);
    body.set("need_response", rpc.needResponse);
    // Empty data is omitted, so the receiver must treat a missing "data" key as no data.
    if (rpc.data.size() > 0) {
        body.set("data", rpc.data);
    }
    // Serialised once, so that the logged text and the text sent are the same.
    const std::string text = vrelJsonText(body);
    LOG_INFO(LogModule::Global) << "request body: " << text;
    VrelHttpRequest request =
        make(formatPath(VrelApiPath::kTransportRpcRequest, rpc.deviceId), "POST", kLongPollTimeoutMicros);
    setJsonBody(request, text);
    // The whole request is copied into the handler, which needs it together with the answer.
    send(request, [rpc, callback](const VrelHttpResponse &response) {
        VrelResponseHandler::transportRpcRequest(response, rpc, callback);
    });
}

void VrelBusinessEntry::sendTransportRpcResponse(const TransportRpcResponse &answer,
                                                 const TransportRpcResponseCallback &callback) {
    LOG_INFO(LogModule::Global) << "start transport rpc response request, call_id:" << answer.callId;
    Poco::JSON::Object body;
    body.set("code", answer.code);
    body.set("msg", answer.msg);
    body.set("call_id", answer.callId);
    // answer.data is JSON text. It is parsed first so that it nests as an object; set as a string
    // it would arrive quoted and escaped. Empty text skips the parser, which would reject it, and
    // leaves the key out.
    if (!answer.data.empty()) {
        try {
            Poco::JSON::Parser parser;
            // Two kinds of input throw here: text that is not JSON, and valid JSON of another
            // type. "[1,2]" parses, but extracting an object from an array fails with a Poco
            // exception too, so the one catch covers both.
            body.set("data", parser.parse(answer.data).extract<Poco::JSON::Object::Ptr>());
        } catch (const Poco::Exception &e) {
            LOG_ERROR(LogModule::Global) << "rpc answer data is not a JSON object, not sent: " << e.displayText();
            TransportRpcResponseRsp refused;
            refused.msg = e.message();
            // The failure is reported before this method returns, on the caller's thread. A caller
            // that holds a lock the callback also takes would block itself.
            vrelDeliver(callback, refused);
            return;
        }
    }
    VrelHttpRequest request = make(VrelApiPath::kTransportRpcResponse, "POST");
    setJsonBody(request, vrelJsonText(body));
    send(request, [answer, callback](const VrelHttpResponse &response) {
        VrelResponseHandler::transportRpcResponse(response, answer, callback);
    });
}

void VrelBusinessEntry::getUiSwitch(const UiSwitchCallback &callback) {
    VrelHttpRequest request = make(VrelApiPath::kCloudPcUiSwitch, "GET");
    send(request, [callback](const VrelHttpResponse &response) { VrelResponseHandler::uiSwitch(response, callback); });
}

void VrelBusinessEntry::uploadToFilepicker(const UploadToFilepickerRequest &upload,
                                           const UploadToFilepickerCallback &callback) {
    // The target is an outside host, so the request is bare and carries the given authorization
    // value in place of this client's own headers.
    VrelHttpRequest request = VrelBusinessRequest::makeBare(upload.url, "POST");
    request.setHeader("Authorization", upload.authorization);
    // A file takes precedence: when both file and data are set, data is ignored.
    if (upload.file) {
        request.setBodyFile(upload.file);
    } else {
        request.setBody(upload.data);
    }
    VrelBusinessRequest::sendBare(
        request,
        [callback](const VrelHttpResponse &response) { VrelResponseHandler::uploadToFilepicker(response, callback); },
        true);
}

// The answer is passed on raw, and the limit of 1 second makes a slow network show up quickly as a
// failed check.
void VrelBusinessEntry::checkNetwork(const std::string &url, const ResponseCallback &callback) {
    bareGet(url, kCheckNetworkTimeoutMicros, false,
            [callback](const VrelHttpResponse &response) { VrelResponseHandler::rawResponse(response, callback); });
}

void VrelBusinessEntry::downloadFile(const std::string &pathOrUrl, const ResponseCallback &callback) {
    // The 0 means that no timeout is set here: a download can well take longer than the 1 second
    // used by the other bare GETs. The content stays out of the log.
    bareGet(pathOrUrl, 0, false,
            [callback](const VrelHttpResponse &response) { VrelResponseHandler::rawResponse(response, callback); });
}

// The path is used unchanged, so arguments in it must already be encoded, as getScreenSaverInfo
// does with formatPath.
void VrelBusinessEntry::getByPath(const std::string &path, const CommonCallback &callback) {
    VrelHttpRequest request = make(path, "GET");
    send(request, [callback](const VrelHttpResponse &response) { VrelResponseHandler::rawCommon(response, callback); });
}

void VrelBusinessEntry::getScreenSaverInfo(const std::string &deviceId, const CommonCallback &callback) {
    getByPath(formatPath(VrelApiPath::kDeviceScreenSaver, deviceId), callback);
}

// Gives the same result as getScreenSaverInfo, under a second name.
void VrelBusinessEntry::queryDeviceScreenSaver(const std::string &deviceId, const CommonCallback &callback) {
    getScreenSaverInfo(deviceId, callback);
}

void VrelBusinessEntry::getFullUrl(const std::string &url, const HttpBodyCallback &callback) {
    // Unlike checkNetwork and downloadFile, this call lets the response content be logged.
    bareGet(url, kCheckNetworkTimeoutMicros, true,
            [callback](const VrelHttpResponse &response) { VrelResponseHandler::httpBody(response, callback); });
}

void VrelBusinessEntry::getApiPath(const std::string &path, const HttpBodyCallback &callback) {
    // The counterpart of getFullUrl for the business API: same handler, but with the client's
    // headers and without the 1 second limit.
    VrelHttpRequest request = make(path, "GET");
    send(request, [callback](const VrelHttpResponse &response) { VrelResponseHandler::httpBody(response, callback); });
}
