/*
 * Turns an HTTP answer into the typed record that a business callback expects. A typical handler
 * copies the HTTP status, parses the body with the VrelJsonRead helpers, fills the record member
 * by member and delivers it; a Poco exception from the reading is caught and reported through the
 * record or the log. envelopeFrame, qrFrame and uploadToken hold the sequences that several
 * handlers share. The handlers written out in full differ in what they keep after a failure, in
 * which of status and code they test, and in whether an empty callback ends them early. Only
 * configuresWithVersion writes to state that outlives the call, the cache passed to it.
 */
#include "biz_common/vrel-business/src/vrel_response_handlers.h"

#include <sstream>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>

#include "base/log/log.h"
#include "biz_common/vrel-business/src/vrel_configure_cache.h"
#include "biz_common/vrel-business/src/vrelbusiness.h"
#include "platform/json_depth.h"
#include "platform/logged_url.h"

using Poco::JSON::Object;
using VrelJsonRead::optional;
using VrelJsonRead::parseObject;
using VrelJsonRead::readEnvelope;
using VrelJsonRead::required;

namespace VrelResponseHandler {

namespace {

// The common frame: the record with the answer's status, the envelope, then
// `payload` on the parsed object; a JSON failure takes the common path; then
// the response-code line and the delivery.
template <typename R, typename Payload>
void envelopeFrame(const VrelHttpResponse &response, const VrelCallback<R> &callback, const std::string &codeLine,
                   Payload payload, const char *failureText = "unexpected json data: ") {
    R record;
    record.httpStatusCode = response.code;
    try {
        Object::Ptr object = parseObject(response.content);
        readEnvelope(object, record);
        // The payload runs whatever code the server sent, so it has to cope with an absent "data".
        // getObject returns a null pointer when the member is missing or is not an object, which
        // is why the payloads test it before reading.
        payload(object, record);
    } catch (const Poco::Exception &e) {
        // Only code and msg are overwritten. Members the payload had filled before it threw stay
        // in the record, so a receiver has to look at code before using them.
        vrelCommonFailure(e, record, failureText);
    }
    LOG_INFO(LogModule::Global) << codeLine << record.httpStatusCode;
    vrelDeliver(callback, record);
}

// The three QR code answers differ only in the two "data" members they read.
template <typename R>
void qrFrame(const VrelHttpResponse &response, const VrelCallback<R> &callback, const char *firstKey,
             std::string R::*first, const char *secondKey, std::string R::*second) {
    R record;
    record.httpStatusCode = response.code;
    try {
        Object::Ptr object = parseObject(response.content);
        readEnvelope(object, record);
        // A refusal keeps the server's own code and msg; "data" is not read and the response-code
        // line is not logged.
        if (record.code != 0) {
            vrelDeliver(callback, record);
            return;
        }
        if (Object::Ptr data = object->getObject("data")) {
            // The member pointers select the target: for loginQrCode, record.*first is
            // record.token. A missing or null member leaves its field as constructed and code at
            // 0, so success alone does not prove that both texts arrived.
            optional(data, firstKey, record.*first);
            optional(data, secondKey, record.*second);
        }
    } catch (const Poco::Exception &e) {
        vrelCommonFailure(e, record);
    }
    LOG_INFO(LogModule::Global) << "response code: " << record.httpStatusCode;
    vrelDeliver(callback, record);
}

// Shared by uploadFileToken and uploadLogToken. readMaxSize is true for the first only; the log
// variant leaves maxSize as constructed even when the server sends one.
void uploadToken(const VrelHttpResponse &response, const UploadFileTokenCallback &callback, bool readMaxSize) {
    GetUploadFileTokenResponse record;
    record.httpStatusCode = response.code;
    try {
        Object::Ptr object = parseObject(response.content);
        readEnvelope(object, record);
        // Status and code must both report success before the token is read. Code 0 with status
        // 500 leaves here with code still 0, so the receiver has to test both members.
        if (record.code != 0 || record.httpStatusCode != 200) {
            vrelDeliver(callback, record);
            return;
        }
        if (Object::Ptr data = object->getObject("data")) {
            // These three are required, unlike the QR code members: one that is missing or null
            // throws and fails the whole record.
            record.token = required<std::string>(data, "token");
            record.reqUrl = required<std::string>(data, "req_url");
            record.ttl = required<int32_t>(data, "ttl");
            // Missing is accepted, null is not: has() is true for a null member, and required then
            // throws.
            if (readMaxSize && data->has("max_size")) {
                record.maxSize = required<int64_t>(data, "max_size");
            }
        }
    } catch (const Poco::Exception &e) {
        // A half-read token is never reported as a success; msg keeps the
        // server's text.
        LOG_ERROR(LogModule::Global) << "error: " << e.displayText();
        // If "ttl" is missing, token and reqUrl are already filled at this point. The code, not a
        // non-empty token, tells whether the record can be used.
        record.code = -1;
    }
    vrelDeliver(callback, record);
}

} // namespace

void common(const VrelHttpResponse &response, const CommonCallback &callback, const std::string &responseCodeLine,
            const char *failureText) {
    // The payload does nothing because a CommonResponse is complete once the envelope has been
    // read.
    envelopeFrame(
        response, callback, responseCodeLine, [](const Object::Ptr &, CommonResponse &) {}, failureText);
}

// Differs from common() in two ways: an empty callback ends it before the body is parsed, and a
// failure logs the body along with the exception.
void lockCode(const VrelHttpResponse &response, const CommonCallback &callback) {
    if (!callback) {
        LOG_INFO(LogModule::Global) << "callback is null";
        return;
    }
    CommonResponse record;
    record.httpStatusCode = response.code;
    try {
        readEnvelope(parseObject(response.content), record);
    } catch (const Poco::Exception &e) {
        LOG_INFO(LogModule::Global) << "unexpected json data: " << e.displayText() << " " << response.content;
        // msg is still empty here, since readEnvelope assigns it last and a failure means that
        // assignment was not reached. The exception's text goes to the log only.
        record.code = -1;
    }
    callback(record);
}

// Nobody waits for this answer: the status is logged, and the body is neither parsed nor
// delivered.
void notifyMessageByUser(const VrelHttpResponse &response) {
    LOG_INFO(LogModule::Global) << "sendNotifyMessageByUser response code: " << response.code;
}

// The body is passed on unparsed, and a status of -1 from the transport reaches the callback
// unchanged.
void httpBody(const VrelHttpResponse &response, const HttpBodyCallback &callback) {
    vrelDeliver(callback, HttpBodyResponse{response.code, response.content});
}

// The code is -1 even when the request succeeded, because the body is not interpreted; msg carries
// the whole body. A receiver has to judge by httpStatusCode.
void rawCommon(const VrelHttpResponse &response, const CommonCallback &callback) {
    vrelDeliver(callback, CommonResponse{response.code, -1, response.content});
}

void rawResponse(const VrelHttpResponse &response, const ResponseCallback &callback) {
    // Success is decided by the HTTP status alone: 204 gives 0, while 302 and the transport's -1
    // give -1. A business code inside the body has no influence.
    const bool ok = response.code >= 200 && response.code < 300;
    vrelDeliver(callback, Response{response.code, ok ? 0 : -1, response.content});
}

void qrCode(const VrelHttpResponse &response, const QrCodeCallback &callback) {
    // Each key must stand directly before its own member. Both members are strings, so swapped
    // pairs would compile and exchange the values without an error.
    qrFrame(response, callback, "qrcode_id", &QrCodeInfo::qrcodeId, "jump_url", &QrCodeInfo::jumpUrl);
}

void loginQrCode(const VrelHttpResponse &response, const LoginQrCodeCallback &callback) {
    qrFrame(response, callback, "token", &LoginQrCodeInfo::token, "qrcode_jump_url", &LoginQrCodeInfo::qrcodeJumpUrl);
}

void scanQrCodeStatus(const VrelHttpResponse &response, const std::string &jumpUrl,
                      const ScanQrCodeStatusCallback &callback) {
    ScanQrCodeStatusResponse record;
    record.httpStatusCode = response.code;
    // Captures the record by reference, so each exit logs the values the record has at that
    // moment. The URL passes through loggedUrl before it reaches the log.
    auto logLine = [&] {
        LOG_INFO(LogModule::Global) << "response code: " << record.httpStatusCode
                                    << " jumpUrl: " << platform::loggedUrl(jumpUrl) << " status: " << record.status;
    };
    try {
        Object::Ptr object = parseObject(response.content);
        readEnvelope(object, record);
        // Set only after the envelope was read: a refusal carries the URL back to the callback,
        // but a body that cannot be parsed leaves record.jumpUrl as constructed. The log line uses
        // the parameter and shows the URL in both cases.
        record.jumpUrl = jumpUrl;
        if (record.code != 0) {
            logLine();
            vrelDeliver(callback, record);
            return;
        }
        if (Object::Ptr data = object->getObject("data")) {
            optional(data, "status", record.status);
        }
    } catch (const Poco::Exception &e) {
        vrelCommonFailure(e, record);
    }
    logLine();
    vrelDeliver(callback, record);
}

void pluginTicket(const VrelHttpResponse &response, const PluginTicketCallback &callback) {
    PluginTicketResponse record;
    record.httpStatusCode = response.code;
    try {
        Object::Ptr object = parseObject(response.content);
        readEnvelope(object, record);
        // Read without testing the code first, so a ticket sent along with a non-zero code is
        // delivered together with that code.
        if (Object::Ptr data = object->getObject("data")) {
            optional(data, "ticket", record.ticket);
            // A value that does not convert throws after the ticket was stored; the record then
            // carries the ticket with code -1.
            optional(data, "expire_at", record.expireAt);
        }
    } catch (const Poco::Exception &e) {
        // A broken answer must not keep the server's success code; msg keeps
        // what was read.
        LOG_INFO(LogModule::Global) << "unexpected json data: " << e.displayText();
        record.code = -1;
    }
    vrelDeliver(callback, record);
}

void thirdFeedbackToken(const VrelHttpResponse &response, const ThirdFeedbackTokenCallback &callback) {
    if (!callback) {
        LOG_INFO(LogModule::Global) << "callback is null";
        return;
    }
    ThirdFeedbackToken record;
    record.httpStatusCode = response.code;
    // Any status but 200, including 201, is delivered without looking at the body.
    if (record.httpStatusCode != 200) {
        callback(record);
        return;
    }
    try {
        Object::Ptr object = parseObject(response.content);
        // The code is read alone, so "msg" may be missing here. It goes to the log and not into
        // the record: a receiver sees a refusal as status 200 with a token that was never set.
        const int32_t code = required<int32_t>(object, "code");
        if (code != 0) {
            LOG_INFO(LogModule::Global) << "third_feedback_token_callback_ code error: " << code;
            callback(record);
            return;
        }
        if (Object::Ptr data = object->getObject("data")) {
            record.token = required<std::string>(data, "token");
        }
    } catch (const Poco::Exception &e) {
        // The status stays 200 after a parse failure too, so this case looks to the receiver just
        // like a refusal by code.
        LOG_ERROR(LogModule::Global) << "error: " << e.displayText();
    }
    callback(record);
}

void uploadFileToken(const VrelHttpResponse &response, const UploadFileTokenCallback &callback) {
    uploadToken(response, callback, true);
}

// The check up front saves parsing a body nobody would receive; uploadFileToken has no such check
// and relies on vrelDeliver to skip an empty callback.
void uploadLogToken(const VrelHttpResponse &response, const UploadFileTokenCallback &callback) {
    if (!callback) {
        LOG_INFO(LogModule::Global) << "upload_file_token_callback is nullptr";
        return;
    }
    uploadToken(response, callback, false);
}

// Parses the text and writes it out again without indentation, so that { "a" : 1 } becomes
// {"a":1}. Text that nests too deep or does not parse gives an empty string instead of an
// exception, so one bad item does not fail the answer around it.
std::string normalizeConfigure(const std::string &text) {
    // The text inside an answer is not covered by the answer's own depth check.
    if (!platform::jsonNestingWithin(text)) {
        return {};
    }
    try {
        Poco::JSON::Parser parser;
        // Kept as a Var and not extracted as an object, so a top-level array is accepted as well.
        Poco::Dynamic::Var value = parser.parse(text);
        std::ostringstream out;
        Poco::JSON::Stringifier::stringify(value, out, 0);
        return out.str();
    } catch (const Poco::Exception &) {
        return {};
    }
}

// Merges the server's answer with what the caller already holds. `cached` maps a configuration
// name to its text and supplies the data for items whose status is not 0; items with status 0
// bring new data, which is also stored in `cache` under the user and the name.
void configuresWithVersion(const VrelHttpResponse &response, const std::map<std::string, std::string> &cached,
                           const std::string &userId, ConfigureVersionCache &cache,
                           const QueryConfigureWithVersionCallback &callback) {
    QueryConfigureWidthVersionResponse record;
    record.httpStatusCode = response.code;
    try {
        Object::Ptr object = parseObject(response.content);
        readEnvelope(object, record);
        if (Object::Ptr data = object->getObject("data")) {
            for (const auto &[name, value] : *data) {
                // A member that is not an object is left out of the record, and the others are
                // still read.
                if (value.type() != typeid(Object::Ptr)) {
                    continue;
                }
                Object::Ptr item = value.extract<Object::Ptr>();
                ConfigureItem entry;
                optional(item, "version", entry.version);
                optional(item, "status", entry.status);
                // With status 1 and a held text {"x":1}, the entry gets the server's version and
                // status with the held text, and the cache is not written. A name that is not in
                // `cached` still gets an entry, with its data as constructed.
                if (entry.status != 0) {
                    auto held = cached.find(name);
                    if (held != cached.end()) {
                        entry.data = held->second;
                    }
                } else {
                    // The configuration arrives as JSON text inside a string member, so it needs a
                    // parse of its own after the answer's.
                    std::string payload;
                    optional(item, "data", payload);
                    entry.data = normalizeConfigure(payload);
                    // Stored after normalizing, so the cache holds the same text as the callback
                    // receives.
                    cache.put(userId, name, entry.data, entry.version);
                }
                record.configures[name] = entry;
            }
        }
    } catch (const Poco::Exception &e) {
        // An item that throws ends the loop. Entries read before it stay in record.configures, and
        // their cache writes are not undone, although the record now has code -1.
        vrelCommonFailure(e, record);
    }
    LOG_INFO(LogModule::Global) << "QueryConfigureWidthVersionResponse httpStatusCode: " << record.httpStatusCode
                                << ", code: " << record.code << ", msg: " << record.msg;
    for (const auto &[name, entry] : record.configures) {
        // Left out of the log only; the entry is still delivered. For the others the length is
        // logged in place of the content.
        if (name == "controlled_ability_map") {
            continue;
        }
        LOG_INFO(LogModule::Global) << "  name: " << name << ", version: " << entry.version
                                    << ", status: " << entry.status << ", data length: " << entry.data.size();
    }
    vrelDeliver(callback, record);
}

QueryConfigureResponse toQueryConfigureResponse(const QueryConfigureWidthVersionResponse &response,
                                                const std::string &name) {
    QueryConfigureResponse out;
    out.httpStatusCode = response.httpStatusCode;
    out.code = response.code;
    out.msg = response.msg;
    // An unknown name leaves data as constructed and keeps the code of the whole answer, so code 0
    // does not mean that the name was found.
    auto it = response.configures.find(name);
    if (it != response.configures.end()) {
        out.data = it->second.data;
    }
    return out;
}

void upgradeInfo(const VrelHttpResponse &response, const UpgradeInfoCallback &callback) {
    if (!callback) {
        LOG_INFO(LogModule::Global) << "callback is null";
        return;
    }
    UpgradeInfoResponse record;
    record.httpStatusCode = response.code;
    try {
        Object::Ptr object = parseObject(response.content);
        // A negative server code is a failure and stays one.
        readEnvelope(object, record);
        Object::Ptr data = object->getObject("data");
        // An answer without a "url" is not a failure: it is delivered with the server's code and
        // msg. A "url" that is present but null passes this test and throws in required below.
        if (!data || !data->has("url")) {
            callback(record);
            return;
        }
        record.url = required<std::string>(data, "url");
        record.md5 = required<std::string>(data, "md5");
        record.versionName = required<std::string>(data, "version_name");
        record.versionCode = required<int32_t>(data, "version_code");
        optional(data, "release_type", record.releaseType);
        optional(data, "subtitle", record.subtitle);
        optional(data, "update_type", record.updateType);
        // Covers a missing, a null and an empty "update_type" alike, so a record read to the end
        // has a non-empty type.
        if (record.updateType.empty()) {
            record.updateType = "UpdateDaily";
        }
        Poco::JSON::Array::Ptr logs = data->getArray("change_logs");
        // getArray gives a null pointer for a missing member as well as for one of another type,
        // so "change_logs" is mandatory once there is a url; an empty array is accepted.
        if (!logs) {
            throw Poco::JSON::JSONException("change_logs is not an array");
        }
        for (size_t i = 0; i < logs->size(); ++i) {
            // Entries are converted, not just extracted: a number 3 becomes "3", while a null
            // entry throws and fails the record.
            record.changeLogs.push_back(logs->get(static_cast<unsigned int>(i)).convert<std::string>());
        }
    } catch (const Poco::Exception &e) {
        LOG_INFO(LogModule::Global) << "error: " << e.message() << " " << response.content;
        record.code = -1;
        record.msg = "Parse UpgradeInfoResponse error!";
        // Clearing the url keeps a half-read record from offering a download. Other members stay:
        // if "version_code" is missing, md5 and versionName are still filled.
        record.url.clear();
    }
    callback(record);
}

void popupsInfo(const VrelHttpResponse &response, const PopupsInfoCallback &callback) {
    PopupsInfoResponse record;
    record.httpStatusCode = response.code;
    try {
        Object::Ptr object = parseObject(response.content);
        // Only the code is read at first; the envelope goes into the record after the popups. The
        // early exits below therefore deliver code and msg as constructed, and the server's code
        // appears in the log only.
        const int32_t code = required<int32_t>(object, "code");
        if (code != 0 || record.httpStatusCode != 200) {
            LOG_INFO(LogModule::Global) << "get popups info failed, code: " << code
                                        << ", httpCode: " << record.httpStatusCode;
            vrelDeliver(callback, record);
            return;
        }
        Object::Ptr data = object->getObject("data");
        if (!data) {
            LOG_INFO(LogModule::Global) << "get popups info failed, data is null";
            vrelDeliver(callback, record);
            return;
        }
        Poco::JSON::Array::Ptr popups = data->getArray("popups");
        if (!popups) {
            LOG_INFO(LogModule::Global) << "get popups info failed, popupArray is null";
            vrelDeliver(callback, record);
            return;
        }
        for (size_t i = 0; i < popups->size(); ++i) {
            Object::Ptr element = popups->getObject(static_cast<unsigned int>(i));
            if (!element) {
                // An element of the wrong type fails the whole answer, while a disabled popup or
                // one without an image is merely skipped. Of three objects, one disabled and one
                // without "img_url", a single popup is delivered.
                throw Poco::JSON::JSONException("popup is not an object");
            }
            // Constructed anew for each element, so a member missing from one popup cannot take
            // its value from the popup before.
            PopupInfo popup;
            optional(element, "enable", popup.enable);
            if (!popup.enable) {
                LOG_INFO(LogModule::Global) << "popup is not enabled";
                continue;
            }
            optional(element, "title", popup.title);
            optional(element, "description", popup.description);
            optional(element, "btn_text", popup.btnText);
            optional(element, "intro_link", popup.introLink);
            optional(element, "primary_btn_text", popup.primaryBtnText);
            optional(element, "primary_intro_link", popup.primaryIntroLink);
            optional(element, "img_url", popup.imgUrl);
            if (popup.imgUrl.empty()) {
                LOG_INFO(LogModule::Global) << "popup img_url is empty";
                continue;
            }
            record.popups.push_back(std::move(popup));
        }
        // This can still throw when "msg" is missing. The popups collected so far then stay in the
        // record, with code -1.
        readEnvelope(object, record);
    } catch (const Poco::Exception &e) {
        LOG_ERROR(LogModule::Global) << "error: " << e.displayText();
        // The envelope may already have been read as a success; msg stays
        // "uninit" unless it was read.
        record.code = -1;
    }
    vrelDeliver(callback, record);
}

void uiSwitch(const VrelHttpResponse &response, const UiSwitchCallback &callback) {
    envelopeFrame(response, callback,
                  "getUiSwitch response code: ", [](const Object::Ptr &object, UiSwitchResponse &record) {
                      if (Object::Ptr data = object->getObject("data")) {
                          // A missing or null "switch" leaves switchOn as constructed and does not
                          // count as a failure.
                          optional(data, "switch", record.switchOn);
                      }
                  });
}

void pluginRelease(const VrelHttpResponse &response, const PluginReleaseCallback &callback) {
    envelopeFrame(response, callback, "response code: ", [](const Object::Ptr &object, PluginReleaseResponse &record) {
        if (Object::Ptr data = object->getObject("data")) {
            // A Poco exception thrown in there ends in envelopeFrame's catch and gives code -1;
            // releases added before it stay.
            VrelBusinessEntry::parsePluginRelease(data, record.releases);
        }
    });
}

void wakeDevice(const VrelHttpResponse &response, const WakeDeviceCallback &callback) {
    envelopeFrame(response, callback, "response code: ", [](const Object::Ptr &object, WakeDeviceResponse &record) {
        if (Object::Ptr data = object->getObject("data")) {
            // Each member may be missing on its own. One that is present but does not convert
            // throws, so the members after it are not read and the ones before it keep their
            // values.
            optional(data, "current_device_in_same_network", record.currentDeviceInSameNetwork);
            optional(data, "assist_count", record.assistCount);
            optional(data, "router_wol", record.routerWol);
            optional(data, "router_type", record.routerType);
            optional(data, "router_model", record.routerModel);
            optional(data, "base_board", record.baseBoard);
        }
    });
}

void transportRpcRequest(const VrelHttpResponse &response, const TransportRpcRequest &request,
                         const TransportRpcRequestCallback &callback) {
    // Capturing `request` by reference is fine because envelopeFrame runs the payload before it
    // returns.
    envelopeFrame(response, callback,
                  "response code: ", [&](const Object::Ptr &object, TransportRpcRequestRsp &record) {
                      Object::Ptr data = object->getObject("data");
                      // The request's own members are copied back so that the receiver can match
                      // the answer to it. This happens after the envelope was read, for a non-zero
                      // code too; if the envelope fails, they stay as constructed.
                      record.target = request.deviceId;
                      record.p = request.p;
                      record.needResponse = request.needResponse;
                      record.data = request.data;
                      LOG_INFO(LogModule::Global) << "transport rpc request rsp, p: " << record.p
                                                  << ", need_response: " << (record.needResponse ? 1 : 0)
                                                  << ", response content" << response.content;
                      // A missing or null inner "data" means there is no response text and is no
                      // error; any other type than an object throws.
                      if (data && data->has("data") && !data->isNull("data")) {
                          Object::Ptr inner = data->getObject("data");
                          if (!inner) {
                              throw Poco::JSON::JSONException("data.data is not an object");
                          }
                          std::ostringstream out;
                          // Written out again with an indent of 2, so responseData has the same
                          // content as the server's object but not necessarily the same spacing.
                          inner->stringify(out, 2);
                          record.responseData = out.str();
                      }
                  });
}

void transportRpcResponse(const VrelHttpResponse &response, const TransportRpcResponse &answer,
                          const TransportRpcResponseCallback &callback) {
    envelopeFrame(response, callback, "response code: ", [&](const Object::Ptr &, TransportRpcResponseRsp &record) {
        // code and msg already hold the server's verdict on the delivery, so those of the answer
        // that was sent go into members of their own. If code 7 was sent and the server accepts it
        // with 0, reqCode is 7 and code is 0.
        record.reqCode = answer.code;
        record.reqMsg = answer.msg;
        record.callId = answer.callId;
        record.reqData = answer.data;
        LOG_INFO(LogModule::Global) << "transport rpc response rsp, call_id: " << record.callId;
    });
}

void uploadToFilepicker(const VrelHttpResponse &response, const UploadToFilepickerCallback &callback) {
    UploadToFilepickerResponse record;
    record.httpStatusCode = response.code;
    if (record.httpStatusCode == 200) {
        try {
            // This body has no envelope: the four members stand at the top level and all are
            // required.
            Object::Ptr object = parseObject(response.content);
            record.fsize = required<int32_t>(object, "fsize");
            record.url = required<std::string>(object, "url");
            record.md5 = required<std::string>(object, "md5");
            record.mime = required<std::string>(object, "mime");
        } catch (const Poco::Exception &e) {
            LOG_ERROR(LogModule::Global) << "error: " << e.displayText();
            // With no business code to set, a broken body is reported by replacing the 200 with
            // -1. The raw body goes along, as it does for any other status; after a complete read,
            // body stays as constructed.
            record.httpStatusCode = -1;
            record.body = response.content;
        }
    } else {
        record.body = response.content;
    }
    vrelDeliver(callback, record);
}

} // namespace VrelResponseHandler
