// The only file that sees the main window's view interface, so that its
// records never meet the session's records in one translation unit.
#include "modules/coreapp/control/second_screen/second_screen_control.h"
#include "modules/coreapp/mainframe/presenter/imain_view.h"
#include "modules/coreapp/presenter_call_out.h"

namespace second_screen {

// Forwards the control's notices to the main window through its view interface. viewOf finds that
// interface by a run-time cast from the parent object and gives null when the parent is null or
// does not implement it. Each notify method returns true without calling anything when view_ is
// null, and otherwise returns the result of callOut.
IMainView *SecondScreenControl::viewOf(QObject *parent) {
    return dynamic_cast<IMainView *>(parent);
}

bool SecondScreenControl::notifyQualityToast(const std::u16string &textKey, const std::u16string &qualityTextKey) {
    // The || keeps the lambda from running without a view, so view_ is not dereferenced when null
    // and a missing window does not count as a failed call.
    return view_ == nullptr || callOut(this, [&] { view_->showQualityToast(textKey, qualityTextKey); });
}

bool SecondScreenControl::notifyToast(const std::u16string &textKey) {
    return view_ == nullptr || callOut(this, [&] { view_->showToast(textKey); });
}

bool SecondScreenControl::notifyInfoReady() {
    return view_ == nullptr || callOut(this, [&] { view_->onSecondScreenInfoReady(); });
}

bool SecondScreenControl::notifyConnectTimeout(const std::string &deviceId, const std::u16string &deviceName) {
    return view_ == nullptr || callOut(this, [&] { view_->onSecondScreenConnectTimeout(deviceId, deviceName); });
}

bool SecondScreenControl::notifyExtendScreen() {
    return view_ == nullptr || callOut(this, [&] { view_->showExtendScreen(); });
}

bool SecondScreenControl::notifyCreateFailed(int32_t errorCode, const std::string &deviceId,
                                             const std::u16string &deviceName) {
    return view_ == nullptr ||
           callOut(this, [&] { view_->onCreateSecondScreenFailed(errorCode, deviceId, deviceName); });
}

} // namespace second_screen
