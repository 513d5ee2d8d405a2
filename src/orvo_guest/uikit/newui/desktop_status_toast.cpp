/*
 * Lays out a spinning icon and a text label on a fixed-size card, all in the constructor, which
 * also starts the spin. `setText` only swaps the words: the width chosen at construction, 280 or
 * 124 before scaling depending on `isGlobalEnt`, stays as it is.
 */
#include "orvo_guest/uikit/newui/desktop_status_toast.h"

#include <QLabel>

#include "biz_common/global_config/global_config.h"
#include "orvo_guest/common/help.h"
#include "orvo_guest/common/url_config.h"
#include "orvo_guest/uikit/newui/spin_icon_widget.h"

namespace UiKit {

DesktopStatusToast::DesktopStatusToast(const QString &text, QWidget *parent, bool asWindow)
    : BackgroundFrame(parent, asWindow) {
    const int w = isGlobalEnt() ? Common::scaled(280) : Common::scaled(124);
    spinIcon_ = new SpinIconLabel(this);
    spinIcon_->setImage(QSize(Common::scaled(28), Common::scaled(28)), "loading_toast.svg");
    spinIcon_->move((w - 28) / 2 + 20, 36);
    spinIcon_->start(30);

    textLabel_ = new QLabel(text, this);
    textLabel_->setAlignment(Qt::AlignCenter);
    textLabel_->setStyleSheet("color:#040B18; line-height: 24px;");
    QFont font = Common::getDefaultFont();
    font.setPixelSize(14);
    textLabel_->setFont(font);
    textLabel_->setGeometry(Common::scaled(20), Common::scaled(64), w, Common::scaled(24));
    setContentFixedSize(w, Common::scaled(80));
}

void DesktopStatusToast::setText(const QString &text) {
    textLabel_->setText(text);
}

// Keeps the object alive. Nothing in this class starts the icon again, so a toast that is to be
// reused needs that done through `spinIcon`.
void DesktopStatusToast::stopAndHide() {
    spinIcon_->stop();
    hide();
}

int DesktopStatusToast::textWidth(const QString &text) {
    return Common::getTextWidth(text, 16, 50);
}

} // namespace UiKit
