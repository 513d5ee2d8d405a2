/*
 * Toast parts are laid out by hand from left to right: x is a running edge that each present part
 * advances by its gap and width, and the toast's width follows from where it ends. The parts are
 * children of the toast, which owns them. The returned ToastCard only points to them, with null
 * for a part left out, and connecting the buttons is up to the caller.
 */
#include "orvo_guest/uikit/toastcard.h"

#include <QFont>
#include <QLabel>
#include <QPushButton>

#include "orvo_guest/common/help.h"
#include "orvo_guest/uikit/newui/background_frame.h"
#include "orvo_guest/uikit/newui/svg_label.h"
#include "orvo_guest/uikit/newui/svg_push_button.h"

namespace UiKit {

namespace {
const char kButtonStyle[] =
    "QPushButton{font-size:14px;font-family:Microsoft YaHei UI;font-weight:400;color:rgba(58, 123, 252, 1); "
    "background-color:rgba(222, 234, 255, 1);border-style:none;border-radius: 3px;}\n"
    "QPushButton:hover{background-color:rgba(181, 211, 255, 1);}\n"
    "QPushButton:pressed{background-color:rgba(140, 184, 255, 1);}";

QString iconNameOf(int type) {
    switch (type) {
    case 1:
        return "ic_toast_info";
    case 2:
        return "ic_toast_warning";
    case 3:
        return "ic_toast_critical";
    default:
        return QString();
    }
}

// Children are centred on the 48 px content band that starts at y 20.
int bandY(int childHeight) {
    using Common::scaled;
    // At a scale of 1, a 24 px child gets y = 20 + (48 - 24) / 2 = 32 and a 28 px one gets 30.
    return scaled(20) + (scaled(48) - scaled(childHeight)) / 2;
}
} // namespace

int toastTextWidth(const QString &text, int pixelSize) {
    return Common::getTextWidth(text, pixelSize, QFont::Normal);
}

ToastCard buildToastCard(BackgroundFrame *toast, int type, const QString &text, const QString &buttonText,
                         bool showClose, int extraTextWidth) {
    using Common::scaled;
    ToastCard card;
    int x = scaled(20);
    // At a scale of 1, an icon covers x 32 to 56 and the text starts at 64, after a gap of 8.
    // Without an icon the text starts at 40.
    if (type != 0) {
        card.icon = new Svglabel(toast);
        card.icon->setImage(iconNameOf(type), false, QMargins());
        card.icon->setGeometry(x + scaled(12), bandY(24), scaled(24), scaled(24));
        x += scaled(12) + scaled(32);
    } else {
        x += scaled(20);
    }

    // The 16 has to match the font size in the style sheet below, or the label's box no longer
    // fits its text.
    const int tw = toastTextWidth(text, 16) + scaled(extraTextWidth);
    card.text = new QLabel(text, toast);
    card.text->setStyleSheet("font-size:16px;color:#040B18;font-family:Microsoft YaHei UI;font-weight:400;");
    card.text->setGeometry(x, scaled(20), tw, scaled(48));
    x += tw;

    if (!buttonText.isEmpty()) {
        // Measured at 14 px, the font size in kButtonStyle; the extra 24 leaves 12 on each side of
        // the caption.
        const int bw = toastTextWidth(buttonText, 14);
        card.button = new QPushButton(buttonText, toast);
        // Keeps a click or Tab from moving the keyboard focus to the button.
        card.button->setFocusPolicy(Qt::NoFocus);
        card.button->setStyleSheet(kButtonStyle);
        card.button->setGeometry(x + scaled(12), bandY(28), bw + scaled(24), scaled(28));
        x += scaled(12) + bw + scaled(24);
    }
    if (showClose) {
        card.close = new SvgPushButton(toast);
        card.close->setImage("acquire_update_toast_close", true);
        card.close->setGeometry(x + scaled(22), bandY(24), scaled(24), scaled(24));
        x += scaled(22) + scaled(24);
    }
    const int inset = showClose ? scaled(14) : scaled(20);
    // x was counted from the toast's edge, so the initial 20 comes off to give the content width.
    // At a scale of 1, an icon, a 100 px text and a close button end at 210, which gives 210 + 14
    // - 20 = 204.
    toast->setContentFixedSize(x + inset - scaled(20), scaled(48));
    return card;
}

} // namespace UiKit
