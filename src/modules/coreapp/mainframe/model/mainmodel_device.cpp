// The device operations of the main model: device lists and details,
// application lists and pins, actions, renaming and unbinding, rooms, the
// public address, account checks and the log-collection acknowledgement.
#include <Poco/TextConverter.h>
#include <Poco/UTF16Encoding.h>
#include <Poco/UTF8Encoding.h>

#include "base/log/log.h"
#include "biz_common/utils/text_utils.h"
#include "biz_common/vrel-business/src/vrelbusinessfacade.h"
#include "modules/coreapp/control/ipc_svr_proxy/ipc_svr_proxy.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/login/model/login_model.h"
#include "modules/coreapp/mainframe/model/mainmodel.h"
#include "modules/coreapp/utils/data_report/data_report.h"

namespace {

// One mask for both events of the account check, so the start and the result go to the same
// collectors.
constexpr int32_t kBothCollectors = DataReport::kAnalytics | DataReport::kCounting;

// Only the HTTP status, the code and the message cross over into the plain record that the rename
// and delete callbacks receive.
Response toResponse(const CommonResponse &response) {
    Response out;
    out.httpStatusCode = response.httpStatusCode;
    out.code = response.code;
    out.msg = response.msg;
    return out;
}

// Hands the answer to the caller's callback, then queues the business event.
void completeCallbackOperation(const std::function<void(const Response &)> &callback, const CommonResponse &response,
                               const char *successEvent, const char *failEvent) {
    // Calling an empty std::function throws, so a caller that wants no answer may pass none. The
    // business event below is reported either way.
    if (callback) {
        callback(toResponse(response));
    }
    // 0 for success; otherwise the business code, or the HTTP status when the code claims success.
    const int32_t code = LoginModel::resultCode(response.httpStatusCode, response.code);
    // One number both picks the event name and travels with the event, so the two cannot disagree:
    // any non-zero code goes out under failEvent.
    VrelBusinessFacade::reportEvent(code != 0 ? failEvent : successEvent, code, response.msg, {});
}

// UTF-16 to UTF-8 with "?" for what cannot be converted (a lone surrogate).
std::string nameToUtf8(const std::u16string &name) {
    // A char16_t string holds its units in the host's byte order and carries no byte order mark,
    // so the order has to be stated here.
    Poco::UTF16Encoding from(Poco::UTF16Encoding::NATIVE_BYTE_ORDER);
    Poco::UTF8Encoding to;
    Poco::TextConverter converter(from, to, '?');
    std::string out;
    // The length is counted in bytes, not in characters: a name of 5 UTF-16 units is passed as 10.
    converter.convert(name.data(), static_cast<int>(name.size() * sizeof(char16_t)), out);
    return out;
}

// The payload of an application-list answer: the answer itself, or a
// failure marked as such with `failText`; the report line is written here.
QueryDeviceAppListResponse appListPayload(const QueryDeviceAppListResponse &r, const char *tag, const char *failText) {
    // checkHttpError returns true for a failure, so the negated branch is the good answer, passed
    // on unchanged.
    if (!MainModel::checkHttpError(r, tag)) {
        return r;
    }
    // The failure starts from a fresh record instead of an edited copy, so no apps or texts of the
    // failed answer leak into it. It has no device id yet; the callers set that after the ordering
    // check.
    QueryDeviceAppListResponse payload;
    payload.httpStatusCode = 0;
    payload.code = -1;
    payload.msg = failText;
    payload.failed = true;
    return payload;
}

// The kind is read from the finished payload, so the ordering and the receiver of the event go by
// the same verdict.
AnswerOrder::Kind orderKind(const QueryDeviceAppListResponse &payload) {
    return payload.failed ? AnswerOrder::Kind::MarkedFailure : AnswerOrder::Kind::List;
}

} // namespace

void MainModel::queryAllDeviceList() {
    const std::weak_ptr<xbase::WeakFlag> flag = getWeakFlag();
    // Taken before the request leaves, so tickets follow the order of asking and not the order in
    // which answers arrive. The ticket travels through both lambdas to admitAnswer, which decides
    // whether this answer is still raised.
    const AnswerOrder::Ticket ticket = answers_.take();
    VrelBusinessFacade::queryAllDeviceList(
        xbase::WeakCallback(flag, [this, flag, ticket](const QueryDeviceListResponse &r) {
            // The response is copied into the posted lambda because the reference belongs to the
            // service's callback. Both lambdas use `this`, so the flag goes to WeakCallback for
            // the arrival and to postBound for the later step.
            postBound(flag, [this, r, ticket] {
                raiseDeviceList(eventQueryAllDeviceListFinished, r, ticket, "queryDeviceList");
            });
        }));
}

void MainModel::queryControlledDeviceList() {
    const std::weak_ptr<xbase::WeakFlag> flag = getWeakFlag();
    // Same path as the full list, but with its own event. Since admitAnswer is told the event, the
    // two lists are ordered apart.
    const AnswerOrder::Ticket ticket = answers_.take();
    VrelBusinessFacade::queryControlledDeviceList(
        xbase::WeakCallback(flag, [this, flag, ticket](const QueryDeviceListResponse &r) {
            postBound(flag, [this, r, ticket] {
                raiseDeviceList(eventQueryControlledDeviceListFinished, r, ticket, "queryControlledDeviceList");
            });
        }));
}

void MainModel::raiseDeviceList(Event<AllDevice> &event, const QueryDeviceListResponse &response,
                                AnswerOrder::Ticket ticket, const char *tag) {
    // A failure's list is empty, which the window cannot tell from no device.
    const bool failed = checkHttpError(response, tag);
    // The key is empty because the list belongs to no single device, so all answers of one event
    // share one order. The kind tells admitAnswer that a failure here would reach the window
    // without a mark.
    if (!admitAnswer(event, "", ticket, failed ? AnswerOrder::Kind::BareFailure : AnswerOrder::Kind::List, tag)) {
        return;
    }
    AllDevice payload;
    // A failure that is admitted goes out as a default AllDevice; nothing from the failed response
    // is converted.
    if (!failed) {
        payload = toAllDevice(response);
    }
    event.notify(nullptr, payload);
}

void MainModel::queryDeviceDetail(int32_t requestTag, const std::string &deviceId) {
    // With an empty id there is no ticket, no request and no event, so a caller must not wait for
    // an answer.
    if (deviceId.empty()) {
        return;
    }
    const std::weak_ptr<xbase::WeakFlag> flag = getWeakFlag();
    const AnswerOrder::Ticket ticket = answers_.take();
    VrelBusinessFacade::queryDeviceDetail(
        deviceId,
        xbase::WeakCallback(flag, [this, flag, requestTag, deviceId, ticket](const QueryDeviceDetailResponse &r) {
            postBound(flag, [this, requestTag, deviceId, r, ticket] {
                // The verdict comes first because the ordering needs it as the kind. The key joins
                // tag and id: tag 7 asking for "abc" is ordered under "7/abc", and tag 8 asking
                // for the same device under "8/abc".
                const bool failed = checkHttpError(r, "queryDeviceDetail");
                // Another tag is another caller's question, answered apart.
                if (!admitAnswer(eventQueryDeviceDetailFinished, std::to_string(requestTag) + "/" + deviceId, ticket,
                                 failed ? AnswerOrder::Kind::MarkedFailure : AnswerOrder::Kind::List,
                                 "queryDeviceDetail")) {
                    return;
                }
                DeviceInfoDetails payload;
                // The failure carries the caller's tag too, or the window could
                // not tell which of its requests failed.
                payload.requestTag = requestTag;
                // Taken from the request, not from the answer, so it is set on a failure as well.
                payload.deviceId = deviceId;
                if (failed) {
                    payload.failed = true;
                } else {
                    for (const auto &[label, value] : r.details) {
                        // Labels and values are widened pair by pair and keep the order of the
                        // answer.
                        payload.details.emplace_back(towstring(label), towstring(value));
                    }
                }
                eventQueryDeviceDetailFinished.notify(nullptr, payload);
            });
        }));
}

// Shared by the three list queries below; they differ in the event raised, the texts and the
// facade call. `tag` and `failText` are kept as bare pointers until the answer arrives, so they
// must be string literals or live as long.
void MainModel::queryAppList(const std::string &deviceId, int32_t limit, bool isCloudDevice,
                             Event<QueryDeviceAppListResponse> &event, const char *tag, const char *failText,
                             bool pinList) {
    const std::weak_ptr<xbase::WeakFlag> flag = getWeakFlag();
    // Capturing the reference by value would copy the Event object; the pointer reaches the
    // caller's own. The event must live as long as the model, since the flag guards nothing else.
    Event<QueryDeviceAppListResponse> *target = &event;
    const AnswerOrder::Ticket ticket = answers_.take();
    auto callback = xbase::WeakCallback(flag, [this, flag, target, deviceId, isCloudDevice, tag, failText, pinList,
                                               ticket](QueryDeviceAppListResponse &&r) {
        // The answer is moved into the posted lambda, which saves a copy of the app list. Inside
        // it `r` is const, so the fields below are set on a separate payload.
        postBound(flag, [this, target, deviceId, isCloudDevice, tag, failText, pinList, ticket, r = std::move(r)] {
            QueryDeviceAppListResponse payload = appListPayload(r, tag, failText);
            // Ordered per event and device: a late answer for one device does not compete with
            // answers for another.
            if (!admitAnswer(*target, deviceId, ticket, orderKind(payload), tag)) {
                return;
            }
            payload.deviceId = deviceId;
            // Only the pinned list is stamped with the caller's cloud flag; the other two lists
            // keep what the payload already holds.
            if (pinList) {
                payload.isCloudDevice = isCloudDevice;
            }
            target->notify(nullptr, payload);
        });
    });
    if (pinList) {
        VrelBusinessFacade::queryDevicePinAppList(deviceId, limit, callback, isCloudDevice);
    } else {
        VrelBusinessFacade::queryDeviceAppList(deviceId, limit, callback, isCloudDevice);
    }
}

void MainModel::queryDeviceAppList(const std::string &deviceId, bool isCloudDevice) {
    queryAppList(deviceId, 0, isCloudDevice, eventQueryDeviceAppListFinished, "queryDeviceAppList",
                 "queryDeviceAppList failed.", false);
}

// Has its own event, so a limited list and a full list of the same device are neither mixed nor
// ordered against each other. The cloud flag is fixed to false.
void MainModel::queryDeviceAppListWithLimit(const std::string &deviceId, int32_t limit) {
    queryAppList(deviceId, limit, false, eventQueryDeviceAppListWithLimitFinished, "queryDeviceAppList",
                 "queryDeviceAppList failed.", false);
}

// Raises the same event as updateDevicePinAppList and the cloud list notice. The push notice
// "device_app_list_changed" also ends in this query instead of carrying the list itself.
void MainModel::queryDevicePinAppList(const std::string &deviceId, bool isCloudDevice) {
    queryAppList(deviceId, 0, isCloudDevice, eventDevicePinAppListChanged, "queryDevicePinAppList",
                 "queryDevicePinAppList failed.", true);
}

void MainModel::updateDevicePinAppList(const std::string &deviceId, const std::vector<PinAppId> &pinned,
                                       bool isCloudDevice) {
    const std::weak_ptr<xbase::WeakFlag> flag = getWeakFlag();
    // The update's answer is the pinned list, ordered with its refreshes.
    const AnswerOrder::Ticket ticket = answers_.take();
    VrelBusinessFacade::updateDevicePinAppList(
        deviceId, pinned,
        xbase::WeakCallback(flag,
                            [this, flag, deviceId, ticket](QueryDeviceAppListResponse &&r) {
                                postBound(flag, [this, deviceId, ticket, r = std::move(r)] {
                                    // Admitted under the same event and device id as
                                    // queryDevicePinAppList, so an update and a refresh of one
                                    // device share one order.
                                    QueryDeviceAppListResponse payload =
                                        appListPayload(r, "updateDevicePinAppList", "updateDevicePinAppList failed.");
                                    // A refused change is told, and the pinned list shown stays.
                                    if (!admitAnswer(eventDevicePinAppListChanged, deviceId, ticket, orderKind(payload),
                                                     "updateDevicePinAppList")) {
                                        return;
                                    }
                                    payload.deviceId = deviceId;
                                    eventDevicePinAppListChanged.notify(nullptr, payload);
                                });
                            }),
        isCloudDevice);
}

void MainModel::pinApp(bool pin, const std::string &appId, const std::string &deviceId,
                       const std::string &replaceDappId) {
    const std::weak_ptr<xbase::WeakFlag> flag = getWeakFlag();
    // No ticket is taken here: each pin or unpin answer that gets through is raised, in the order
    // of arrival.
    auto callback = xbase::WeakCallback(flag, [this, flag, pin, deviceId](PinApplicationResponse &&r) {
        postBound(flag, [this, pin, deviceId, r = std::move(r)] {
            PinApplicationResponse payload;
            // The failure record keeps the direction in pinedAt, since the receiver gets one event
            // for both: a failed pin carries 1, a failed unpin 0. On success the answer's own
            // value stands.
            if (checkHttpError(r, pin ? "doPinDeviceApp" : "cancelPinDeviceApp")) {
                payload.httpStatusCode = 0;
                payload.code = -1;
                payload.failed = true;
                payload.msg = pin ? "doPinDeviceApp failed" : "cancelPinDeviceApp failed";
                payload.pinedAt = pin ? 1 : 0;
            } else {
                payload = r;
            }
            // Set for both outcomes, because the failure record is built from scratch and would
            // name no device.
            payload.deviceId = deviceId;
            eventPinDeviceAppFinished.notify(nullptr, payload);
        });
    });
    if (pin) {
        VrelBusinessFacade::doPinDeviceApp(appId, deviceId, replaceDappId, callback);
    } else {
        VrelBusinessFacade::cancelPinDeviceApp(appId, deviceId, callback);
    }
}

void MainModel::doPinDeviceApp(const std::string &appId, const std::string &deviceId,
                               const std::string &replaceDappId) {
    pinApp(true, appId, deviceId, replaceDappId);
}

void MainModel::cancelPinDeviceApp(const std::string &appId, const std::string &deviceId) {
    // The replacement id is read only on the pin branch, so an empty one is enough here.
    pinApp(false, appId, deviceId, std::string());
}

void MainModel::doApplicationAction(const std::string &appId, const std::string &deviceId, int32_t action) {
    const std::weak_ptr<xbase::WeakFlag> flag = getWeakFlag();
    VrelBusinessFacade::doApplicationAction(appId, deviceId, action,
                                            xbase::WeakCallback(flag, [this, flag](const CommonResponse &r) {
                                                // Only the message text is carried over, not the
                                                // status or the code, so the event says nothing else
                                                // about the outcome.
                                                postBound(flag, [this, msg = r.msg] {
                                                    // Captures of a non-mutable lambda are const; the
                                                    // local copy gives the event a modifiable string.
                                                    std::string payload = msg;
                                                    eventDoApplicationActionFinished.notify(nullptr, payload);
                                                });
                                            }));
}

void MainModel::renameDevice(const std::string &deviceId, const std::u16string &name,
                             const std::function<void(const Response &)> &callback) {
    // An empty id or name ends the call without running the callback, so the caller must check its
    // input before waiting for an answer.
    if (deviceId.empty() || name.empty()) {
        return;
    }
    const std::weak_ptr<xbase::WeakFlag> flag = getWeakFlag();
    VrelBusinessFacade::renameDevice(
        deviceId, nameToUtf8(name), xbase::WeakCallback(flag, [flag, callback](const RenameDeviceResponse &r) {
            // Reduced to the common part, which is what completeCallbackOperation takes. The
            // lambdas capture no `this`; the flag still ties them to the model's life.
            const CommonResponse common = r;
            postBound(flag, [callback, common] {
                completeCallbackOperation(callback, common, "rename_device_success", "rename_device_fail");
            });
        }));
}

void MainModel::deleteDevice(const std::string &deviceId, bool ownDevice,
                             const std::function<void(const Response &)> &callback) {
    // As with renaming, an empty id sends nothing and leaves the callback uncalled.
    if (deviceId.empty()) {
        return;
    }
    const std::weak_ptr<xbase::WeakFlag> flag = getWeakFlag();
    // The answer takes the same way as a rename: the callback first, then the success or failure
    // event.
    VrelBusinessFacade::deleteDevice(
        deviceId, ownDevice, xbase::WeakCallback(flag, [flag, callback](const CommonResponse &r) {
            postBound(flag, [callback, r] {
                completeCallbackOperation(callback, r, "delete_device_success", "delete_device_fail");
            });
        }));
}

void MainModel::clearRoomByDevice(const std::string &deviceId) {
    const std::weak_ptr<xbase::WeakFlag> flag = getWeakFlag();
    VrelBusinessFacade::clearRoomByDevice(deviceId, xbase::WeakCallback(flag, [this, flag](const CommonResponse &r) {
                                              postBound(flag, [this, r] {
                                                  // The whole answer is raised, failures included, so
                                                  // the receiver has to look at the status and the
                                                  // code itself.
                                                  CommonResponse payload = r;
                                                  eventClearRoomByDeviceFinished.notify(nullptr, payload);
                                              });
                                          }));
}

void MainModel::queryIpInfo() {
    const std::weak_ptr<xbase::WeakFlag> flag = getWeakFlag();
    const AnswerOrder::Ticket ticket = answers_.take();
    VrelBusinessFacade::queryIpInfo(xbase::WeakCallback(flag, [this, flag, ticket](QueryIpInfoResponse &r) {
        // Success needs both code 0 and HTTP 200: a 200 with code 5 fails, and so does a 204 with
        // code 0. Judged before posting, so only the verdict and the address have to be copied.
        const bool failed = r.code != 0 || r.httpStatusCode != 200;
        postBound(flag, [this, ticket, failed, ip = r.ip] {
            // A failure has no address: the one shown stays.
            if (!admitAnswer(eventQueryIpInfoFinished, "", ticket,
                             failed ? AnswerOrder::Kind::BareFailure : AnswerOrder::Kind::List, "queryIpInfo")) {
                return;
            }
            std::string payload = ip;
            eventQueryIpInfoFinished.notify(nullptr, payload);
        });
    }));
}

void MainModel::checkOrvoAccess(const std::string &accessToken) {
    // Reported before the request is sent, so a start without a result shows a check that got no
    // answer.
    DataReport::reportEvent("show_login_morvane_getinfo_start", {}, false, kBothCollectors);
    const std::weak_ptr<xbase::WeakFlag> flag = getWeakFlag();
    VrelBusinessFacade::checkOrvoAccToken(
        accessToken, xbase::WeakCallback(flag, [this, flag](const CheckTokenResponse &r) {
            postBound(flag, [this, r] {
                // Raised for a failed check too, with whatever number the answer holds. The result
                // is reported after the event.
                std::string mobile = r.mobile;
                eventCheckOrvoAccessFinished.notify(nullptr, mobile);
                DataReport::reportEvent("show_login_morvane_getinfo_result", orvoAccessProperties(r), false,
                                        kBothCollectors);
            });
        }));
}

// Gives one property or two: the combined result code is present in both cases, the second only
// when the answer has a non-empty `mobile`.
std::vector<DataReportProperty> MainModel::orvoAccessProperties(const CheckTokenResponse &response) {
    std::vector<DataReportProperty> properties{
        {"content_string", LoginModel::resultCode(response.httpStatusCode, response.code)}};
    if (!response.mobile.empty()) {
        properties.emplace_back("content2_string", response.mobile);
    }
    return properties;
}

void MainModel::queryNotifyUploadLog(const std::string &collectId) {
    const std::string deviceId = CoreApplication::instance()->getDeviceId();
    // The upload does not wait for the acknowledgement: it goes ahead even when that fails.
    fetchUploadLogUrl(collectId, std::string(), deviceId);
    // The answer is only logged. The inner lambda captures nothing, so it has no model state to
    // protect.
    VrelBusinessFacade::notifyUserDeviceUploadLog(
        collectId, xbase::WeakCallback(getWeakFlag(), [](const CommonResponse &r) {
            LOG_INFO(LogModule::Global) << "queryNotifyUploadLog res.httpCode: " << r.httpStatusCode;
        }));
}

void MainModel::uploadLog(const std::string &collectId) {
    queryNotifyUploadLog(collectId);
}

// Passed straight to the IPC proxy with no answer awaited. Both the application instance and its
// proxy are used unchecked, so they must exist by now.
void MainModel::determineRoomCreateFinished() {
    CoreApplication::instance()->getIpcSvrProxy()->sendDetermineRoomCreateFinished();
}
