#pragma once

// The presenter's log statements name their function with the class, as
// "MainPresenter::onEventDeviceInfoChanged": the main window's lines are found
// by that name. The temporary name lives until the statement has written.
#include <string>

#include "base/log/log.h"

#define MAIN_PRESENTER_LOG(level)                                                                                      \
    LogStatement(false, (level), __FILE__, std::string("MainPresenter::") + __func__, __LINE__, LogModule::Global)
#define MAIN_PRESENTER_INFO MAIN_PRESENTER_LOG(LOG_LEVEL_INFO)
#define MAIN_PRESENTER_ERROR MAIN_PRESENTER_LOG(LOG_LEVEL_ERROR)
