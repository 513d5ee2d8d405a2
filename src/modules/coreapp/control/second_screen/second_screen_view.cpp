// The only file that sees the main window's view interface, so that its
// records never meet the session's records in one translation unit.
#include "modules/coreapp/control/second_screen/second_screen_control.h"
#include "modules/coreapp/mainframe/presenter/imain_view.h"

namespace second_screen {

IMainView *SecondScreenControl::viewOf(QObject *parent) {
    return dynamic_cast<IMainView *>(parent);
}

void SecondScreenControl::notifyQualityToast(const std::u16string &textKey, const std::u16string &qualityTextKey) {
    if (view_) {
        view_->showQualityToast(textKey, qualityTextKey);
    }
}

void SecondScreenControl::notifyToast(const std::u16string &textKey) {
    if (view_) {
        view_->showToast(textKey);
    }
}

void SecondScreenControl::notifyInfoReady() {
    if (view_) {
        view_->onSecondScreenInfoReady();
    }
}

void SecondScreenControl::notifyConnectTimeout(const std::string &deviceId, const std::u16string &deviceName) {
    if (view_) {
        view_->onSecondScreenConnectTimeout(deviceId, deviceName);
    }
}

void SecondScreenControl::notifyExtendScreen() {
    if (view_) {
        view_->showExtendScreen();
    }
}

void SecondScreenControl::notifyCreateFailed(int32_t errorCode, const std::string &deviceId,
                                             const std::u16string &deviceName) {
    if (view_) {
        view_->onCreateSecondScreenFailed(errorCode, deviceId, deviceName);
    }
}

} // namespace second_screen
