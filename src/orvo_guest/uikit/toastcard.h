#pragma once

// The one-line card both toast kinds show: an optional kind icon, the text,
// an optional action button and an optional close button, left to right on
// the shadowed background card.

#include <QString>

class QLabel;
class QPushButton;
class QWidget;

namespace UiKit {

class BackgroundFrame;
class SvgPushButton;
class Svglabel;

struct ToastCard {
    Svglabel *icon = nullptr;
    QLabel *text = nullptr;
    QPushButton *button = nullptr;
    SvgPushButton *close = nullptr;
};

// Type 0: no icon; 1 info, 2 warning, 3 critical; other values keep a blank
// icon slot. `extraTextWidth` widens the text box (unscaled design pixels).
ToastCard buildToastCard(BackgroundFrame *toast, int type, const QString &text, const QString &buttonText,
                         bool showClose, int extraTextWidth);

// Advance of a text in the toast font (weight normal).
int toastTextWidth(const QString &text, int pixelSize);

} // namespace UiKit
