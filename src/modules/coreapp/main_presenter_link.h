#pragma once

// What the control presenter asks of the main window's presenter. The core
// application holds only a weak handle to it (the main window may close
// before a control session ends); callers lock the handle for each call and
// skip the call when the main presenter is gone. Called on the UI thread.
//
//   if (auto main = CoreApplication::getMainPresenter().lock()) {
//       main->recordPartner(deviceId, deviceId);
//   }
#include <string>

class IMainPresenter {
public:
    virtual ~IMainPresenter() = default;
    // Shows a failed connection in the main window.
    virtual void showConnectError(bool remoteAssist, int errorCode, const std::string &deviceId,
                                  const std::u16string &message) = 0;
    // Records the device in the user's recent partners and refreshes the view.
    virtual void recordPartner(const std::string &deviceId, const std::string &partnerDeviceId) = 0;
};
