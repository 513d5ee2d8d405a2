/*
 * Lays out a centred loading card once, in the constructor, and starts the spinner and the
 * countdown there. The card's width follows from the measured text, and label and icon are placed
 * from it in absolute coordinates. paintEvent works out the same card rectangle again, so a change
 * to the card's height or position has to be made in both places.
 */
#include "orvo_guest/uikit/newui/loading_toast_widget.h"

#include <QLabel>
#include <QPainter>
#include <QTimer>

#include "orvo_guest/common/help.h"
#include "orvo_guest/common/url_config.h"
#include "orvo_guest/uikit/newui/spin_icon_widget.h"
#include "xbase/string_table.h"

namespace UiKit {

LoadingToastWidget::LoadingToastWidget(const QSize &size, QWidget *parent, int timeoutMs)
    : QWidget(parent), toastSize_(size) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(toastSize_);

    label_ = new QLabel(this);
    label_->setAlignment(Qt::AlignCenter);
    label_->setStyleSheet("color:#040B18;");
    QFont font = Common::getDefaultFont();
    font.setPixelSize(14);
    label_->setFont(font);
    label_->setText(QString::fromStdU16String(StringTable::getString(u"TOAST_REFRESH_CONNECTING")));

    const int tw = Common::getTextAdvance(font, label_->text());
    // Leaves 48 pixels on each side of the text. A text 80 wide gives a card of 176; in a toast
    // 400 wide it starts at 112 and the label at 160.
    cardWidth_ = tw + 96;
    const int ch = Common::scaled(140);
    const int x0 = (toastSize_.width() - cardWidth_) / 2;
    const int y0 = (toastSize_.height() - ch) / 2;
    label_->setGeometry(x0 + 48, y0 + Common::scaled(76), tw, Common::scaled(24));

    spin_ = new SpinIconLabel(this);
    spin_->setImage(QSize(Common::scaled(28), Common::scaled(28)), "loading_toast.svg");
    spin_->move(x0 + (cardWidth_ - 28) / 2, y0 + Common::scaled(46));

    const QPixmap card(Common::getDevicePixelRatioInt(this) == 1
                           ? ":/OrvoGuest/resource/images/loading_toast_bk.png"
                           : ":/OrvoGuest/resource/images/loading_toast_bk@2x.png");
    cardPixmap_ = card.scaled(cardWidth_, ch, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    spin_->start(30);

    // A child timer dies with the widget, so a deleted toast never reports.
    timer_ = new QTimer(this);
    timer_->setInterval(timeoutMs);
    connect(timer_, &QTimer::timeout, this, &LoadingToastWidget::onTimer, Qt::QueuedConnection);
    timer_->start();
}

LoadingToastWidget::~LoadingToastWidget() {
    if (timer_->isActive()) {
        timer_->stop();
    }
}

void LoadingToastWidget::onTimer() {
    // The timer repeats by default, so it is stopped first to report only once. No member is used
    // after the emit, when a receiver may already have closed the toast.
    timer_->stop();
    emit sendTimerOut();
}

void LoadingToastWidget::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    // Alpha 1 of 255 is practically invisible but leaves no pixel fully transparent; Windows lets
    // clicks fall through fully transparent pixels of a translucent top-level window.
    painter.setBrush(QColor(255, 255, 255, 1));
    painter.drawRect(QRect(QPoint(0, 0), toastSize_));
    const int ch = Common::scaled(140);
    painter.drawPixmap(QRect((toastSize_.width() - cardWidth_) / 2, (toastSize_.height() - ch) / 2, cardWidth_, ch),
                       cardPixmap_);
}

} // namespace UiKit
