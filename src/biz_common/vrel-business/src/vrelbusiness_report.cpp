/*
 * Collects event records in a queue and uploads them in batches. reportEvent and reportEvents add
 * records, and ReportTask or a direct call to flushReportQueue drains the queue into one JSON
 * array and posts it to the event endpoint. Once stopped_ is set new records are dropped, but
 * those already queued can still be flushed.
 */
#include <Poco/JSON/Array.h>
#include <Poco/NotificationQueue.h>

#include "base/log/log.h"
#include "biz_common/vrel-business/src/vrel_api_paths.h"
#include "biz_common/vrel-business/src/vrel_deployment.h"
#include "biz_common/vrel-business/src/vrel_json.h"
#include "biz_common/vrel-business/src/vrelbusiness.h"
#include "biz_common/vrel-business/src/vrelhttpmanager.h"

namespace {

// Bound on the shut-down upload, so quitting never hangs on a dead network.
constexpr int64_t kFinalBatchTimeoutMicros = 5 * 1000 * 1000;

// A null extra leaves the "extra" key out, while an empty map would give an empty object.
// reportEvent passes null for an empty map; reportEvents passes its maps as they are.
Poco::JSON::Object makeRecord(const std::string &event, int32_t code, const std::string &msg,
                              const std::map<std::string, std::string> *extra) {
    Poco::JSON::Object record;
    record.set("event", event);
    if (extra) {
        Poco::JSON::Object extraObj;
        for (const auto &[key, value] : *extra) {
            extraObj.set(key, value);
        }
        record.set("extra", extraObj);
    }
    Poco::JSON::Object error;
    error.set("code", code);
    error.set("msg", msg);
    record.set("error", error);
    return record;
}

} // namespace

void VrelBusinessEntry::ReportTask::run() {
    entry_->flushReportQueue();
}

void VrelBusinessEntry::reportEvent(const std::string &event, int32_t code, const std::string &msg,
                                    const std::map<std::string, std::string> &extra) {
    if (stopped_) {
        return;
    }
    // The queue takes over the new item's reference, so there is nothing to delete here.
    reportQueue_.enqueueNotification(new ReportItem(makeRecord(event, code, msg, extra.empty() ? nullptr : &extra)));
}

void VrelBusinessEntry::reportEvents(const std::string &event, int32_t code, const std::string &msg,
                                     const std::vector<std::map<std::string, std::string>> &extras) {
    if (stopped_) {
        return;
    }
    for (const auto &extra : extras) {
        reportQueue_.enqueueNotification(new ReportItem(makeRecord(event, code, msg, &extra)));
    }
}

void VrelBusinessEntry::flushReportQueue(bool synchronous) {
    if (reportQueue_.empty()) {
        return;
    }
    Poco::JSON::Array batch;
    // dequeueNotification returns null at once on an empty queue, which ends the loop. Records
    // leave the queue before the upload and are not put back if it fails.
    while (Poco::Notification::Ptr note = reportQueue_.dequeueNotification()) {
        if (auto *item = dynamic_cast<ReportItem *>(note.get())) {
            batch.add(item->record());
        }
    }
    if (batch.size() == 0) {
        return;
    }
    VrelHttpRequest request;
    request.setFullUrl(VrelDeployment::current().eventEndpoint + VrelApiPath::kEventReportBatch);
    request.setMethod("POST");
    request.setBody(vrelJsonText(batch));
    request.setContentType("application/json");
    request.addDeviceHeaders();
    request.addUserAuthHeaders();
    // The synchronous form waits for the upload, up to 5 seconds; the other returns while the pool
    // does the work. Neither has a handler, so no result comes back.
    if (synchronous) {
        request.setTimeout(kFinalBatchTimeoutMicros);
        request.ensureContentLength();
        httpManager_->sendRequestSync(request, nullptr, false);
    } else {
        httpManager_->sendRequest2(request, nullptr, false, false);
    }
}
