// The cloud-PC operations of the main model: the list and the data of cloud
// PCs, the cloud disks of a device, goods, the life cycle, the boot queue,
// cost and boot information, scheduled shutdowns and the speed-test targets.
// Answers are relayed to the GUI thread as events; only the list and the data
// queries check the answer themselves.
#include "base/log/log.h"
#include "biz_common/vrel-business/src/vrelbusinessfacade.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/mainframe/model/mainmodel.h"

namespace {

using Flag = std::weak_ptr<xbase::WeakFlag>;

// Binds the task to the weak flag so that it does nothing once the model is deleted. The relay
// templates below are free functions and cannot reach MainModel::postBound, which is private, so
// they post through this one.
void postGuarded(const Flag &flag, std::function<void()> task) {
    postUiTask(xbase::WeakCallback<std::function<void()>>(flag, std::move(task)), 0, false);
}

// The answer as the subscriber gets it, its device id set to the one asked
// about, so the subscriber knows which cloud PC it is for even when the
// service names none.
template <typename Response>
std::function<void(const Response &)> relayForDevice(const Flag &flag, MainModel::Event<Response> &event,
                                                     const std::string &deviceId) {
    // The flag is tested twice: here on the pool thread, and again on the GUI thread by
    // postGuarded, because the model may be deleted while the task waits. `event` is a reference
    // to a member of the model, so it may be used only behind that second test. The flag is
    // captured again because the inner post needs its own copy.
    return xbase::WeakCallback(flag, [flag, &event, deviceId](const Response &response) {
        postGuarded(flag, [&event, deviceId, response] {
            // notify takes its argument by non-const reference, while a value captured by this
            // lambda is const, so a local copy is raised. Subscribers may change that copy without
            // touching the captured answer.
            Response copy = response;
            copy.deviceId = deviceId;
            event.notify(nullptr, copy);
        });
    });
}

// Like relayForDevice, but the answer is passed on exactly as it came. It suits requests whose
// answer is not matched to a device id here. Neither relay takes a ticket, so overlapping answers
// are all raised, failures included, and the subscriber has to read the code itself.
template <typename Response>
std::function<void(const Response &)> relay(const Flag &flag, MainModel::Event<Response> &event) {
    return xbase::WeakCallback(flag, [flag, &event](const Response &response) {
        postGuarded(flag, [&event, response] {
            Response copy = response;
            event.notify(nullptr, copy);
        });
    });
}

// Both codes must agree: code 0 with HTTP status 500 is a failure, and so is code 7 with status
// 200. Taking the common base by reference lets one test serve every response type used here.
bool succeeded(const CommonResponse &response) {
    return response.code == 0 && response.httpStatusCode == 200;
}

// For answers raised as they are: their own code tells a failure.
AnswerOrder::Kind orderKind(const CommonResponse &response) {
    // MarkedFailure fits only payloads that carry their own code to the subscriber. The data event
    // of queryCloudDeviceInfo has no such code and passes BareFailure instead.
    return succeeded(response) ? AnswerOrder::Kind::List : AnswerOrder::Kind::MarkedFailure;
}

} // namespace

void MainModel::queryCloudPcDeviceList(const std::string &requestTag, const std::function<void()> &callback) {
    const Flag flag = getWeakFlag();
    // The ticket is taken when the request is made, so age is counted from the asking and not from
    // the arrival. If two requests with the same tag overlap and the second is answered and raised
    // first, the first one's answer is later dropped as the older.
    const AnswerOrder::Ticket ticket = answers_.take();
    VrelBusinessFacade::queryCloudPcDeviceList(
        xbase::WeakCallback(flag, [this, flag, requestTag, callback, ticket](const QueryCloudPcDeviceListResponse &r) {
            // The answer is copied into the task, which runs after this pool-thread callback has
            // returned. admitAnswer and the event belong to the model, so they are used only
            // inside the posted task.
            postBound(flag, [this, r, requestTag, callback, ticket] {
                const bool success = succeeded(r);
                // Each caller's tag is a list of its own: one caller's answer
                // never holds back another's.
                if (!admitAnswer(eventQueryCloudPcDeviceListFinished, requestTag, ticket, orderKind(r),
                                 "queryCloudPcDeviceList")) {
                    // The list is not shown, but the caller that handed in a
                    // completion waits for it: it is called once for every
                    // request, here as it would be by the payload's receiver.
                    if (callback) {
                        callback();
                    }
                    // Nothing of the model may be touched after the callback, since the caller's
                    // code could have deleted it.
                    return;
                }
                OrvoGuest::CloudDeviceListResponse payload;
                payload.requestTag = requestTag;
                payload.callback = callback;
                // A failed answer that is admitted is still raised, with no devices and with
                // success left unset. The subscriber still gets the tag and the callback, and the
                // duty to run that callback passes to it with the payload.
                if (success) {
                    for (const CloudDeviceInfo &info : r.devices) {
                        CloudDeviceData data;
                        toCloudDeviceData(info, data);
                        payload.devices.push_back(std::move(data));
                    }
                    payload.success = true;
                    LOG_INFO(LogModule::Global)
                        << "[cpc] "
                        << "query cloud pc device list success, size:" << payload.devices.size();
                } else {
                    LOG_ERROR(LogModule::Global)
                        << "[cpc] "
                        << "query cloud pc device list fail, http code:" << r.httpStatusCode << ", code:" << r.code;
                }
                // The raise stays the last step, because a subscriber may delete the model from
                // inside it.
                eventQueryCloudPcDeviceListFinished.notify(nullptr, payload);
            });
        }));
}

void MainModel::queryCloudDeviceInfo(const CloudDeviceInfoQuery &query) {
    const Flag flag = getWeakFlag();
    // One ticket serves both events below. Each event keeps its own order per device id, so the
    // raw answer can be admitted while the data is dropped, or the other way round.
    const AnswerOrder::Ticket ticket = answers_.take();
    VrelBusinessFacade::queryCloudDeviceInfo(
        query.deviceId, xbase::WeakCallback(flag, [this, flag, query, ticket](const QueryCloudDeviceInfoResponse &r) {
            postBound(flag, [this, flag, r, query, ticket] {
                // Computed once, as it decides the log line, the kind passed for the data event
                // and whether the data is filled. wantRawResponse is tested before admitAnswer, so
                // a query that did not ask for the raw answer never enters that list's order.
                const bool success = succeeded(r);
                // The raw answers are a list of their own, ordered among the
                // queries that asked for them: a plain query answered first
                // leaves the raw answer its caller waits for.
                if (query.wantRawResponse && admitAnswer(eventQueryCloudDeviceInfoFinished, query.deviceId, ticket,
                                                         orderKind(r), "queryCloudDeviceInfo raw")) {
                    QueryCloudDeviceInfoResponse copy = r;
                    copy.deviceId = query.deviceId;
                    copy.extraFlag = query.wantRawResponse;
                    eventQueryCloudDeviceInfoFinished.notify(nullptr, copy);
                    // Its subscriber may have deleted the model.
                    if (flag.expired()) {
                        return;
                    }
                }
                // Logged before the order is checked, so a failure leaves a line even when its
                // answer is then dropped.
                if (!success) {
                    LOG_ERROR(LogModule::Global) << "query cloud device info fail, http code:" << r.httpStatusCode
                                                 << ", code:" << r.code << ", deviceId:" << query.deviceId;
                }
                // A failure's data is empty, which names no cloud PC.
                if (!admitAnswer(eventCloudDeviceDataUpdated, query.deviceId, ticket,
                                 success ? AnswerOrder::Kind::List : AnswerOrder::Kind::BareFailure,
                                 "queryCloudDeviceInfo")) {
                    return;
                }
                CloudDeviceData data;
                if (success) {
                    toCloudDeviceData(r.device, data);
                }
                eventCloudDeviceDataUpdated.notify(nullptr, data);
            });
        }));
}

CloudDisk::DeviceDiskQueryResult MainModel::evaluateCloudDisks(const std::string &deviceId,
                                                               const QueryCloudDisksResponse &response) {
    CloudDisk::DeviceDiskQueryResult result;
    result.code = response.code;
    // On a nonzero code only `code` is filled in. The caller has to look at it before reading the
    // flags, which would otherwise look like a device without disks.
    if (response.code != 0) {
        return result;
    }
    // Counts every disk in the answer, whichever device it belongs to; hasBoundDisk below is the
    // one about this device.
    result.hasDisks = !response.disks.empty();
    const auto mapped = response.bindMap.find(deviceId);
    // A device missing from the map gives an empty id, which the loop tests for, so a disk with an
    // empty id is never taken as the mapped one.
    const std::string mappedDiskId = mapped == response.bindMap.end() ? std::string() : mapped->second;
    // Two separate links are checked: the disk's own deviceId and the bindMap entry. For device
    // "D" with bindMap D to "b", disk "a" (deviceId "D", expired) sets hasBoundDisk,
    // boundDiskExpired and expiredDiskId "a", while disk "b" (about to expire) sets
    // mappedDiskAboutToExpire. The findings can come from different disks, so the loop runs to the
    // end, and the first match of each kind wins.
    for (const CloudDiskItem &disk : response.disks) {
        const bool bound = disk.deviceId == deviceId;
        if (!result.hasBoundDisk && bound) {
            result.hasBoundDisk = true;
        }
        if (!result.boundDiskExpired && bound && disk.isExpired) {
            result.boundDiskExpired = true;
            result.expiredDiskId = disk.diskId;
            result.expiredAt = disk.expiredAt;
        }
        if (!result.mappedDiskAboutToExpire && !mappedDiskId.empty() && disk.diskId == mappedDiskId &&
            disk.isAboutToExpire) {
            result.mappedDiskAboutToExpire = true;
            // Uses the same field as the expired case above, so when both findings occur,
            // expiredAt holds the date of the one met later in the list.
            result.expiredAt = disk.expiredAt;
        }
    }
    return result;
}

void MainModel::queryCloudDiskForDevice(const std::string &deviceId,
                                        const std::function<void(const CloudDisk::DeviceDiskQueryResult &)> &callback) {
    // This flag is tested only when the answer arrives. The task posted from there is not bound to
    // it and captures no `this`, so the callback must not count on the model still existing.
    const Flag flag = getWeakFlag();
    VrelBusinessFacade::queryCloudDisks(
        true, xbase::WeakCallback(flag, [deviceId, callback](const QueryCloudDisksResponse &r) {
            // Works on its own copies only, so it still reaches the caller
            // when the model is gone by then.
            postUiTask(
                [deviceId, callback, r] {
                    // Calling an empty std::function would throw std::bad_function_call on the GUI
                    // thread, so it is skipped with a log line.
                    if (!callback) {
                        LOG_INFO(LogModule::Global) << "MainModel::queryCloudDiskForDevice callback is null, skip";
                        return;
                    }
                    callback(evaluateCloudDisks(deviceId, r));
                },
                0, false);
        }));
}

void MainModel::queryCloudPcGoods() {
    VrelBusinessFacade::queryCloudPcGoods(relay(getWeakFlag(), eventQueryCloudPcGoodsFinished));
}

void MainModel::createCloudPc(const std::string &name, const int32_t &pcType) {
    // pcType must not be negative: the cast would turn -1 into 4294967295. The request has no
    // device id to stamp on the answer, hence the plain relay.
    VrelBusinessFacade::createCloudPc(name, static_cast<uint32_t>(pcType),
                                      relay(getWeakFlag(), eventCreateCloudPcFinished));
}

void MainModel::turnOnCloudPc(const CloudPcNetworkSpeedContext &context) {
    // The whole context goes to the service, but only its device id is written back into the
    // answer.
    VrelBusinessFacade::turnOnCloudPc(context,
                                      relayForDevice(getWeakFlag(), eventTurnOnCloudPcFinished, context.deviceId));
}

void MainModel::turnOffCloudPc(const std::string &deviceId) {
    VrelBusinessFacade::turnOffCloudPc(deviceId, relayForDevice(getWeakFlag(), eventTurnOffCloudPcFinished, deviceId));
}

void MainModel::deleteCloudPc(const std::string &deviceId) {
    VrelBusinessFacade::deleteCloudPc(deviceId, relayForDevice(getWeakFlag(), eventDeleteCloudPcFinished, deviceId));
}

void MainModel::cancelQueueUpCloudDevice(const std::string &deviceId) {
    VrelBusinessFacade::cancelQueueUpCloudDevice(
        deviceId, relayForDevice(getWeakFlag(), eventCancelQueueUpCloudDeviceFinished, deviceId));
}

void MainModel::queueUpConfirmCloudDevice(const std::string &deviceId) {
    VrelBusinessFacade::queueUpConfirmCloudDevice(
        deviceId, relayForDevice(getWeakFlag(), eventQueueUpConfirmCloudDeviceFinished, deviceId));
}

void MainModel::queryCloudDeviceQueueUpInfo(const std::string &deviceId, const std::string &queueToken) {
    // The queue token goes out with the request only; the relay adds just the device id to the
    // answer.
    VrelBusinessFacade::queryCloudDeviceQueueUpInfo(
        deviceId, queueToken, relayForDevice(getWeakFlag(), eventQueryCloudDeviceQueueUpInfoFinished, deviceId));
}

void MainModel::queryCloudDeviceCostInfo(const std::string &deviceId) {
    const Flag flag = getWeakFlag();
    // Unlike the boot and queue queries, cost answers are ordered, with the device id as key. A
    // late answer for one cloud PC is dropped if a newer one was raised, while answers for another
    // cloud PC are unaffected.
    const AnswerOrder::Ticket ticket = answers_.take();
    VrelBusinessFacade::queryCloudDeviceCostInfo(
        deviceId,
        xbase::WeakCallback(flag, [this, flag, deviceId, ticket](const QueryCloudDeviceCostInfoResponse &response) {
            postBound(flag, [this, deviceId, ticket, response] {
                if (!admitAnswer(eventQueryCloudDeviceCostInfoFinished, deviceId, ticket, orderKind(response),
                                 "queryCloudDeviceCostInfo")) {
                    return;
                }
                QueryCloudDeviceCostInfoResponse copy = response;
                copy.deviceId = deviceId;
                eventQueryCloudDeviceCostInfoFinished.notify(nullptr, copy);
            });
        }));
}

void MainModel::queryCloudDeviceBootInfo(const std::string &deviceId) {
    VrelBusinessFacade::queryCloudDeviceBootInfo(
        deviceId, relayForDevice(getWeakFlag(), eventQueryCloudDeviceBootInfoFinished, deviceId));
}

void MainModel::cancelCloudDeviceBootFailedInfo(const std::string &deviceId) {
    VrelBusinessFacade::cancelCloudDeviceBootFailedInfo(
        deviceId, relayForDevice(getWeakFlag(), eventCancelCloudDeviceBootFailedInfoFinished, deviceId));
}

void MainModel::queryCloudDeviceScheduleShutdownConfig(const ScheduleShutdownRequest &query) {
    const Flag flag = getWeakFlag();
    // The query's device id serves as the session id here. It is copied out with the tag so that
    // both can form the order's key and be written back into the answer.
    const std::string sessionId = query.deviceId;
    const int32_t tag = query.callerTag;
    const AnswerOrder::Ticket ticket = answers_.take();
    VrelBusinessFacade::queryCloudDeviceScheduleShutdownConfig(
        query,
        xbase::WeakCallback(flag, [this, flag, sessionId, tag, ticket](const QueryScheduleShutdownConfigResponse &r) {
            // The key joins tag and id with a slash, so tag 3 and id "abc" give "3/abc". Without
            // the slash, tag 1 with id "23" and tag 12 with id "3" would both give "123" and hold
            // back each other's answers.
            postBound(flag, [this, r, sessionId, tag, ticket] {
                // Another tag is another caller's question, answered apart.
                if (!admitAnswer(eventQueryScheduleShutdownConfigFinished, std::to_string(tag) + "/" + sessionId,
                                 ticket, orderKind(r), "queryCloudDeviceScheduleShutdownConfig")) {
                    return;
                }
                QueryScheduleShutdownConfigResponse copy = r;
                copy.deviceId = sessionId;
                copy.callerTag = tag;
                eventQueryScheduleShutdownConfigFinished.notify(nullptr, copy);
            });
        }));
}

void MainModel::cancelCloudDeviceScheduleShutdownConfig(const std::string &sessionId) {
    ScheduleShutdownRequest request;
    request.deviceId = sessionId;
    // The answer is relayed unchanged, so the session id asked about is not written into it,
    // unlike in the query above.
    VrelBusinessFacade::cancelCloudDeviceScheduleShutdownConfig(
        request, relay(getWeakFlag(), eventCancelScheduleShutdownConfigFinished));
}

void MainModel::queryCloudPcNetworkSpeed(const CloudPcNetworkSpeedContext &context, bool useDelete,
                                         NetworkSpeedTaskType type) {
    const Flag flag = getWeakFlag();
    VrelBusinessFacade::queryCloudPcNetworkSpeed(
        xbase::WeakCallback(flag,
                            [this, flag, context, type](const QueryCloudPcNetworkSpeedResponse &r) {
                                postBound(flag, [this, r, context, type] {
                                    // The request's type and context never leave the client
                                    // through this call; they wait in the callback and are put
                                    // into the copy here. This must happen before the next step,
                                    // which builds the speed task from these two fields.
                                    QueryCloudPcNetworkSpeedResponse copy = r;
                                    copy.callerTag = type;
                                    copy.bootRequest = context;
                                    // The task is handed to the speed manager before the event is
                                    // raised. The raise comes last because a subscriber may delete
                                    // the model.
                                    processQueryCloudPcNetworkSpeedResponse(copy);
                                    eventQueryCloudPcNetworkSpeedFinished.notify(nullptr, copy);
                                });
                            }),
        useDelete);
}

void MainModel::processQueryCloudPcNetworkSpeedResponse(const QueryCloudPcNetworkSpeedResponse &response) {
    // A failure starts no speed check, but queryCloudPcNetworkSpeed still raises its event, so the
    // subscriber learns of it from the code.
    if (!succeeded(response)) {
        LOG_INFO(LogModule::Global) << "query cloud pc network speed result, code:" << response.code;
        return;
    }
    // The session id and the targets come from the service's answer, the type and the context from
    // the request, as stamped by queryCloudPcNetworkSpeed. A response passed in without those
    // stamps would lose the link to the operation waiting for the check.
    CloudPcNetworkSpeedTask task;
    task.sessionId = response.sessionId;
    task.speedInfos = response.speedInfos;
    task.type = response.callerTag;
    task.context = response.bootRequest;
    CloudPcNetworkSpeedManager::getInstance().PushNetworkSpeedTask(task);
}
