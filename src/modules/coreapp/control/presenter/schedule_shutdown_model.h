#pragma once

// The four business requests about the scheduled shutdown of a cloud-PC
// session; each answer is published as an event on the GUI thread.
//
//   ScheduleShutdown::ScheduleShutdownModel model;
//   model.queryEvent += Poco::delegate(this, &Presenter::onScheduleShutdown);
//   model.queryScheduleShutdownConfig(request);
//
// Threads: requests start on the GUI thread; an answer is copied on the
// business thread and posted to the GUI thread, where the model's weak flag is
// tested before the event is raised, so nothing reaches a destroyed model.
#include <Poco/BasicEvent.h>
#include <Poco/Mutex.h>

#include "biz_common/vrel-business/src/vrelclouddevice_types.h"
#include "xbase/weak_callback.h"

namespace ScheduleShutdown {

class ScheduleShutdownModel : public xbase::SupportWeakCallback {
public:
    ScheduleShutdownModel() = default;
    ScheduleShutdownModel(const ScheduleShutdownModel &) = delete;
    ScheduleShutdownModel &operator=(const ScheduleShutdownModel &) = delete;

    Poco::BasicEvent<QueryScheduleShutdownConfigResponse, Poco::FastMutex> queryEvent;
    Poco::BasicEvent<UpdateScheduleShutdownConfigResponse, Poco::FastMutex> updateEvent;
    Poco::BasicEvent<StartScheduleShutdownConfigResponse, Poco::FastMutex> startEvent;
    Poco::BasicEvent<CancelScheduleShutdownConfigResponse, Poco::FastMutex> cancelEvent;

    void queryScheduleShutdownConfig(const ScheduleShutdownRequest &params);
    void startScheduleShutdownConfig(const ScheduleShutdownRequest &params);
    void updateScheduleShutdownConfig(const ScheduleShutdownRequest &params);
    void cancelScheduleShutdownConfig(const ScheduleShutdownRequest &params);
};

} // namespace ScheduleShutdown
