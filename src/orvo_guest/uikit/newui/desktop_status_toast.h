#pragma once

// A shadowed card with a spinning loading icon above one line of centred
// text, for statuses such as "connecting".
//
//   auto *toast = new UiKit::DesktopStatusToast(tr("Connecting"), parent, false);
//   ...
//   toast->stopAndHide();

#include "orvo_guest/uikit/newui/background_frame.h"

class QLabel;

namespace UiKit {

class SpinIconLabel;

class DesktopStatusToast : public BackgroundFrame {
    Q_OBJECT
public:
    DesktopStatusToast(const QString &text, QWidget *parent = nullptr, bool asWindow = false);

    void setText(const QString &text);
    void stopAndHide();
    static int textWidth(const QString &text);
    SpinIconLabel *spinIcon() const { return spinIcon_; }
    QLabel *textLabel() const { return textLabel_; }

private:
    SpinIconLabel *spinIcon_ = nullptr;
    QLabel *textLabel_ = nullptr;
};

} // namespace UiKit
