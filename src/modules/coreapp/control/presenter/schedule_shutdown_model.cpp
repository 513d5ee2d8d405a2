/*
 * Starts the four shutdown requests and raises each answer on the matching event of the model. The
 * request methods differ only in the facade call and the event; publishOnGui builds the completion
 * for all of them and carries the answer across threads.
 */
#include "modules/coreapp/control/presenter/schedule_shutdown_model.h"

#include <memory>

#include "base/log/log.h"
#include "biz_common/vrel-business/src/vrelbusinessfacade_clients.h"
#include "modules/coreapp/core_application.h"

namespace ScheduleShutdown {

namespace {

// The completion that the business thread calls: it copies the answer and
// hands it to the GUI thread, where the model's flag decides.
template <typename Response>
std::function<void(const Response &)> publishOnGui(ScheduleShutdownModel *model,
                                                   Poco::BasicEvent<Response, Poco::FastMutex> &event) {
    // Taken while the model is certainly alive. The target points into the model, so it is valid
    // only as long as this flag is.
    std::weak_ptr<xbase::WeakFlag> flag = model->getWeakFlag();
    auto *target = &event;
    return [model, flag, target](const Response &rsp) {
        Response copy = rsp;
        postUiTask(
            [model, flag, target, copy]() mutable {
                // Tested inside the posted task because the model may go away while the task waits
                // in the queue. The task is mutable since notify takes its argument by non-const
                // reference.
                if (flag.expired()) {
                    return;
                }
                LOG_INFO(LogModule::ClientControlled)
                    << "schedule shutdown answer code:" << copy.code << " http:" << copy.httpStatusCode;
                target->notify(model, copy);
            },
            0, false);
    };
}

} // namespace

void ScheduleShutdownModel::queryScheduleShutdownConfig(const ScheduleShutdownRequest &params) {
    VrelBusinessFacade::queryCloudDeviceScheduleShutdownConfig(params, publishOnGui(this, queryEvent));
}

void ScheduleShutdownModel::startScheduleShutdownConfig(const ScheduleShutdownRequest &params) {
    VrelBusinessFacade::startCloudDeviceScheduleShutdownConfig(params, publishOnGui(this, startEvent));
}

void ScheduleShutdownModel::updateScheduleShutdownConfig(const ScheduleShutdownRequest &params) {
    VrelBusinessFacade::updateCloudDeviceScheduleShutdownConfig(params, publishOnGui(this, updateEvent));
}

void ScheduleShutdownModel::cancelScheduleShutdownConfig(const ScheduleShutdownRequest &params) {
    VrelBusinessFacade::cancelCloudDeviceScheduleShutdownConfig(params, publishOnGui(this, cancelEvent));
}

} // namespace ScheduleShutdown
