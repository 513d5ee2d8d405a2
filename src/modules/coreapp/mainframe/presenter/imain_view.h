#pragma once

// The main window as its presenter and the second screen control see it. The
// window that implements it is also the Qt parent of the second screen
// control, which finds the interface by casting that parent. GUI thread only.
#include <cstdint>
#include <string>

class IMainView {
public:
    virtual ~IMainView() = default;

    // A quality the peer cannot deliver: the toast's text key and the key of
    // the best quality it can.
    virtual void showQualityToast(const std::u16string &textKey, const std::u16string &qualityTextKey) = 0;
    virtual void showToast(const std::u16string &textKey) = 0;
    // The second screen's virtual display has been reported.
    virtual void onSecondScreenInfoReady() = 0;
    virtual void onSecondScreenConnectTimeout(const std::string &deviceId, const std::u16string &deviceName) = 0;
    virtual void showExtendScreen() = 0;
    virtual void onCreateSecondScreenFailed(int32_t errorCode, const std::string &deviceId,
                                            const std::u16string &deviceName) = 0;
};
