/*
 * Builds and drives the page shown while another device controls this one. setControllerInfo fills
 * in the names, while startTiming and the one-second timer keep a count that setDurationTexts
 * writes to the header and the card alike. The background, header gradient and glow are drawn in
 * paintEvent, beneath child widgets that stay transparent there, so layout and painting both
 * depend on kHeaderHeight. A click on the button is only passed on as a signal; ending the session
 * is left to whoever listens.
 */
#include "zq_lite/homepage/zq_controller_info_view.h"

#include <algorithm>

#include <QFontMetrics>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRadialGradient>
#include <QSvgRenderer>
#include <QTime>
#include <QVBoxLayout>

#include "zq_lite/homepage/homepage_font.h"

namespace {

// A graphics effect can belong to only one widget, so every label gets an instance of its own.
// With no offset, the small blur makes an even dark edge that keeps white text readable on the
// blue header.
QGraphicsDropShadowEffect *textShadow(QWidget *parent) {
    auto *shadow = new QGraphicsDropShadowEffect(parent);
    shadow->setColor(QColor(0, 0, 0, 77));
    shadow->setBlurRadius(2);
    shadow->setOffset(0, 0);
    return shadow;
}

// An SVG rendered on a transparent pixmap of the given size; null when the
// picture does not load.
QPixmap renderSvg(const QString &path, int size) {
    QSvgRenderer renderer(path);
    if (!renderer.isValid()) {
        return QPixmap();
    }
    QPixmap pixmap(size, size);
    // A new pixmap starts with undefined contents; without this fill, the parts the SVG leaves
    // open would show garbage.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter, QRectF(0, 0, size, size));
    return pixmap;
}

// Has the same shape as the HH:mm:ss text of onTimer, so the labels do not change format between a
// reset and the first tick.
const char kZeroDuration[] = "00:00:00";

} // namespace

ZqControllerInfoView::ZqControllerInfoView(QWidget *parent) : QWidget(parent) {
    timer.setInterval(1000);
    connect(&timer, &QTimer::timeout, this, &ZqControllerInfoView::onTimer);
    // Rendered once, so that a repaint only copies a finished pixmap. If the picture does not
    // load, the pixmap is null and paintEvent leaves it out.
    decoration = renderSvg(kDecorationPicture, 180);
    initUi();
}

ZqControllerInfoView::~ZqControllerInfoView() {
    if (timer.isActive()) {
        timer.stop();
    }
}

void ZqControllerInfoView::initUi() {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *header = new QWidget(this);
    header->setFixedHeight(kHeaderHeight);
    header->setAttribute(Qt::WA_TranslucentBackground, true);
    const QString white = "color: #FFFFFF; background: transparent;";

    statusTitleLabel = new QLabel(QString::fromUtf8("本机被控中"), header);
    statusTitleLabel->setFont(ZqLiteHomepage::yaHeiUi(28, true));
    statusTitleLabel->setStyleSheet(white);
    statusTitleLabel->adjustSize();
    statusTitleLabel->move(40, 35);
    statusTitleLabel->setGraphicsEffect(textShadow(statusTitleLabel));

    headerDurationLabel = new QLabel(kZeroDuration, header);
    headerDurationLabel->setFont(ZqLiteHomepage::yaHeiUi(28, true));
    headerDurationLabel->setStyleSheet(white);
    headerDurationLabel->setFixedSize(200, 36);
    // The title starts at x = 40, so its width plus 56 leaves a gap of 16 pixels: a title 140 wide
    // ends at 180 and the duration starts at 196. The title's font must be set before its size
    // hint is read.
    headerDurationLabel->move(statusTitleLabel->sizeHint().width() + 56, 35);
    headerDurationLabel->setGraphicsEffect(textShadow(headerDurationLabel));

    subtitleLabel = new QLabel(QString::fromUtf8("当前有 1 台设备正在控制此电脑"), header);
    subtitleLabel->setFont(ZqLiteHomepage::yaHeiUi(16, false));
    subtitleLabel->setStyleSheet(white);
    subtitleLabel->setFixedSize(350, 24);
    subtitleLabel->move(40, 81);
    subtitleLabel->setGraphicsEffect(textShadow(subtitleLabel));

    const QString disconnectText = QString::fromUtf8("断开远控");
    disconnectButton = new QPushButton(disconnectText, header);
    disconnectButton->setFont(ZqLiteHomepage::yaHeiUi(14, false));
    // The width follows the measured text, with 20 pixels to spare on either side, so it has to be
    // measured in the font the button uses.
    disconnectButton->setFixedSize(
        QFontMetrics(ZqLiteHomepage::yaHeiUi(14, false)).horizontalAdvance(disconnectText) + 40, 28);
    disconnectButton->setCursor(Qt::PointingHandCursor);
    disconnectButton->move(532, 56);
    disconnectButton->setStyleSheet("QPushButton { background-color: rgba(255,255,255,0.96); color: rgba(0,0,0,0.9);"
                                    "   border: 1px solid rgba(0,0,0,0.08); border-bottom: 1px solid rgba(0,0,0,0.3);"
                                    "   border-radius: 4px; }"
                                    "QPushButton:hover { background-color: rgba(255,255,255,0.80); }"
                                    "QPushButton:pressed { background-color: rgba(255,255,255,0.60); }");
    connect(disconnectButton, &QPushButton::clicked, this, &ZqControllerInfoView::disconnectAllClicked);
    layout->addWidget(header);

    auto *lower = new QWidget(this);
    lower->setStyleSheet("background: transparent;");
    auto *lowerLayout = new QVBoxLayout(lower);
    lowerLayout->setContentsMargins(40, 24, 40, 0);
    lowerLayout->setSpacing(16);
    auto *group = new QVBoxLayout();
    group->setContentsMargins(0, 0, 0, 0);
    group->setSpacing(4);

    sectionLabel = new QLabel(QString::fromUtf8("外部设备"), lower);
    sectionLabel->setFont(ZqLiteHomepage::yaHeiUi(14, false));
    sectionLabel->setFixedHeight(20);
    sectionLabel->setStyleSheet("color: rgba(0, 0, 0, 0.9); background: transparent;");
    group->addWidget(sectionLabel);

    deviceCard = new QWidget(lower);
    deviceCard->setObjectName("deviceCard");
    deviceCard->setAttribute(Qt::WA_StyledBackground, true);
    deviceCard->setFixedHeight(72);
    // The selector by object name keeps the white fill and the border on the card alone; a rule
    // without it would also apply to the labels inside.
    deviceCard->setStyleSheet(
        "#deviceCard { background-color: #FFFFFF; border: 1px solid rgba(0,0,0,0.1); border-radius: 4px; }");

    deviceIconLabel = new QLabel(deviceCard);
    deviceIconLabel->setFixedSize(40, 40);
    deviceIconLabel->move(16, 16);
    deviceIconLabel->setAlignment(Qt::AlignCenter);
    deviceIconLabel->setStyleSheet("background: transparent;");
    const QPixmap device = renderSvg(kDevicePicture, 40);
    if (!device.isNull()) {
        deviceIconLabel->setPixmap(device);
    }

    deviceNameLabel = new QLabel(deviceCard);
    deviceNameLabel->setTextFormat(Qt::PlainText); // the alias comes from the peer
    deviceNameLabel->setFont(ZqLiteHomepage::yaHeiUi(14, false));
    deviceNameLabel->setStyleSheet("color: rgba(0, 0, 0, 0.9); background: transparent;");
    deviceNameLabel->setFixedSize(350, 20);
    deviceNameLabel->move(72, 15);

    const QString tagText = QString::fromUtf8("远程协助");
    const int tagAdvance = QFontMetrics(ZqLiteHomepage::yaHeiUi(12, false)).horizontalAdvance(tagText);
    tagLabel = new QLabel(tagText, deviceCard);
    tagLabel->setFont(ZqLiteHomepage::yaHeiUi(12, false));
    tagLabel->setAlignment(Qt::AlignCenter);
    tagLabel->setStyleSheet("color: rgba(0, 0, 0, 0.6); background-color: #EEF5FF; border: 1px solid rgba(0, 0, 0, "
                            "0.15); border-radius: 3px; padding: 0px 3px 2px 3px;");
    // The tag takes the text's advance plus 10 pixels, and the duration beside it starts 4 pixels
    // further on: with an advance of 48 the tag covers 72 to 130 and the duration begins at 134.
    // Neither is measured again later; the other tag text also has four characters.
    tagLabel->setFixedSize(tagAdvance + 10, 18);
    tagLabel->move(72, 39);

    cardDurationLabel = new QLabel(QString::fromUtf8("连接时长 ") + kZeroDuration, deviceCard);
    cardDurationLabel->setFont(ZqLiteHomepage::yaHeiUi(12, false));
    cardDurationLabel->setStyleSheet("color: rgba(0, 0, 0, 0.6); background: transparent;");
    cardDurationLabel->setFixedSize(160, 18);
    cardDurationLabel->move(tagAdvance + 86, 39);

    group->addWidget(deviceCard);
    lowerLayout->addLayout(group);
    lowerLayout->addStretch();
    layout->addWidget(lower, 1);
}

QString ZqControllerInfoView::displayName(const ZqControllerInfo &info) {
    // Tested first, so an outside user without an alias gets the plain fallback and no suffix. In
    // the other cases the result begins with the alias, which fittedName relies on to split off
    // the suffix.
    if (info.alias.isEmpty()) {
        return QString::fromUtf8("远程设备");
    }
    if (info.joinType == 2) {
        return info.alias + QString::fromUtf8(" 用户");
    }
    return info.alias;
}

QString ZqControllerInfoView::fittedName(const ZqControllerInfo &info, const QFontMetrics &metrics, int width) {
    const QString name = displayName(info);
    if (metrics.horizontalAdvance(name) <= width) {
        return name;
    }
    // The alias comes from the peer and has no length limit: it ends with an
    // ellipsis, and an outside user's " 用户" stays readable after it.
    const QString suffix = name.mid(info.alias.size());
    // With a width of 350 and a suffix of 36, the alias gets 314 pixels including its ellipsis. A
    // suffix wider than the label would make the room negative, hence the lower bound of 0. For an
    // empty alias the whole fallback name counts as the suffix and comes back uncut.
    const int room = std::max(0, width - metrics.horizontalAdvance(suffix));
    return metrics.elidedText(info.alias, Qt::ElideRight, room) + suffix;
}

void ZqControllerInfoView::setControllerInfo(const ZqControllerInfo &controller) {
    info = controller;
    deviceNameLabel->setText(fittedName(info, deviceNameLabel->fontMetrics(), deviceNameLabel->width()));
    // Only 2 selects the outside-user texts; any other value, the default 0 included, is shown as
    // a device of the same account. The timer is not touched here: the caller starts it
    // separately.
    if (info.joinType == 2) {
        sectionLabel->setText(QString::fromUtf8("外部设备"));
        tagLabel->setText(QString::fromUtf8("远程协助"));
    } else {
        sectionLabel->setText(QString::fromUtf8("本账号设备"));
        tagLabel->setText(QString::fromUtf8("远程控制"));
    }
    subtitleLabel->setText(QString::fromUtf8("当前有 1 台设备正在控制此电脑"));
    // Every platform shows the same picture; one that does not load keeps the old.
    const QPixmap device = renderSvg(kDevicePicture, 40);
    if (!device.isNull()) {
        deviceIconLabel->setPixmap(device);
    }
}

// After construction both duration labels are written only here, so they cannot show different
// times.
void ZqControllerInfoView::setDurationTexts(const QString &text) {
    headerDurationLabel->setText(text);
    cardDurationLabel->setText(QString::fromUtf8("连接时长 ") + text);
}

void ZqControllerInfoView::startTiming() {
    elapsedSeconds = 0;
    setDurationTexts(kZeroDuration);
    // A call while the timer is already running sets the count back to zero but does not restart
    // the interval, so the first tick may then come in less than a second.
    if (!timer.isActive()) {
        timer.start();
    }
}

void ZqControllerInfoView::stopTiming() {
    timer.stop();
    // Only the texts go back to zero; the counter keeps its value until startTiming clears it.
    setDurationTexts(kZeroDuration);
}

void ZqControllerInfoView::onTimer() {
    ++elapsedSeconds;
    // The count is added to midnight and formatted as a time of day: 3661 ticks give 01:01:01.
    setDurationTexts(QTime(0, 0).addSecs(elapsedSeconds).toString("HH:mm:ss"));
}

void ZqControllerInfoView::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);

    // The clip rounds the corners of the fills and cuts off the glow and the decoration, both of
    // which start above the top edge.
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), 3, 3);
    painter.setClipPath(clip);
    painter.setPen(Qt::NoPen);
    painter.fillRect(rect(), QColor(248, 251, 253));

    QLinearGradient header(0, 0, width(), 0);
    header.setColorAt(0, QColor(49, 131, 255));
    header.setColorAt(1, QColor(77, 148, 255));
    painter.fillRect(QRect(0, 0, width(), kHeaderHeight), header);

    // The opacity multiplies the gradient's own alpha, so the centre's 180 acts as about 90. It
    // has to go back to 1 before the decoration is drawn, or the picture would fade as well.
    painter.setOpacity(0.5);
    QRadialGradient glow(QPointF(229, -14), 132);
    glow.setColorAt(0, QColor(14, 102, 235, 180));
    glow.setColorAt(1, QColor(14, 102, 235, 0));
    painter.setBrush(glow);
    // The ellipse shares the gradient's centre: 113 + 232 / 2 = 229 and -146 + 264 / 2 = -14. It
    // ends at y = 118, inside the 140-pixel header.
    painter.drawEllipse(QRectF(113, -146, 232, 264));
    painter.setOpacity(1);
    if (!decoration.isNull()) {
        painter.drawPixmap(QRectF(391.5, -41.5, 180, 180).toRect(), decoration);
    }

    // The border comes last and without the clip, which would otherwise trim its rounded corners.
    painter.setClipping(false);
    QPen border(QColor(117, 117, 117, 115), 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
    painter.setPen(border);
    painter.setBrush(Qt::NoBrush);
    // Insetting by half a pixel centres the one-pixel pen on the outermost pixels, so the line
    // stays sharp and wholly inside the widget.
    painter.drawRoundedRect(QRectF(0.5, 0.5, width() - 1, height() - 1), 3, 3);
}
