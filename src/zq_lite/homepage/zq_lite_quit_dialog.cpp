#include "zq_lite/homepage/zq_lite_quit_dialog.h"

#include <memory>

#include <QCheckBox>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

#include "modules/coreapp/core_application.h"
#include "modules/coreapp/mainframe/model/setting_model.h"
#include "modules/coreapp/utils/data_report/data_report.h"

namespace {

// The core application's model; a dialog shown without one (tests of the
// dialog alone) uses a model of its own, which shares the stored state.
SettingModel *settingModel() {
    if (CoreApplication *app = CoreApplication::existingInstance()) {
        return app->getSettingModel();
    }
    static SettingModel fallback;
    return &fallback;
}

const char kCheckBoxStyle[] =
    "QCheckBox {  spacing: 4px;  font: 12px \"Microsoft YaHei UI\";  color: rgba(0, 0, 0, 153);  background: "
    "transparent;}QCheckBox::indicator {  width: 16px;  height: 16px;  image: "
    "url(:/zq_lite/checkbox/file_transfer_item_unchecked_normal.svg);}QCheckBox::indicator:hover {  image: "
    "url(:/zq_lite/checkbox/file_transfer_item_unchecked_hover.svg);}QCheckBox::indicator:pressed {  image: "
    "url(:/zq_lite/checkbox/file_transfer_item_unchecked_clicked.svg);}QCheckBox::indicator:checked {  image: "
    "url(:/zq_lite/checkbox/file_transfer_item_checked_normal.svg);}QCheckBox::indicator:checked:hover {  image: "
    "url(:/zq_lite/checkbox/file_transfer_item_checked_hover.svg);}QCheckBox::indicator:checked:pressed {  image: "
    "url(:/zq_lite/checkbox/file_transfer_item_checked_clicked.svg);}";

const char kConfirmStyle[] =
    "QPushButton {  color: rgba(255,255,255,255);  background-color: rgba(58,123,252,255);  border: 1px solid "
    "rgba(255,255,255,20);  border-bottom: 1px solid rgba(0,0,0,102);  border-radius: 4px;  font: 14px \"Microsoft "
    "YaHei UI\";}QPushButton:focus { outline: none; }QPushButton:hover {  color: rgba(255,255,255,255);  "
    "background-color: rgba(58,123,252,204);  border: 1px solid rgba(0,0,0,20);  border-bottom: 1px solid "
    "rgba(0,0,0,102);}QPushButton:pressed {  color: rgba(255,255,255,230);  background-color: rgba(58,123,252,166);  "
    "border: 1px solid rgba(255,255,255,20);}";

const char kCancelStyle[] =
    "QPushButton {  color: rgba(0,0,0,230);  background-color: rgba(255,255,255,245);  border: 1px solid "
    "rgba(0,0,0,20);  border-bottom: 1px solid rgba(0,0,0,77);  border-radius: 4px;  font: 14px \"Microsoft YaHei "
    "UI\";}QPushButton:focus { outline: none; }QPushButton:hover {  color: rgba(0,0,0,230);  background-color: "
    "rgba(218,218,218,230);  border: 1px solid rgba(0,0,0,20);  border-bottom: 1px solid "
    "rgba(0,0,0,77);}QPushButton:pressed {  color: rgba(0,0,0,179);  background-color: rgba(218,218,218,77);  border: "
    "1px solid rgba(0,0,0,26);}";

} // namespace

ZqLiteQuitDialog::ZqLiteQuitDialog(QWidget *parent) : QWidget(parent) {
    setFixedSize(kWidth, kHeight);
    setAttribute(Qt::WA_StyledBackground, true);
    auto *shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(40);
    shadow->setColor(QColor(0, 0, 0, 80));
    shadow->setOffset(0, 4);
    setGraphicsEffect(shadow);
    initUi();
}

void ZqLiteQuitDialog::initUi() {
    auto *message = new QLabel(QString::fromUtf8("退出后他人将无法远程协助本机，确认退出吗？"), this);
    message->setGeometry(24, 20, 400, 20);
    message->setWordWrap(true);
    message->setStyleSheet("font: 14px \"Microsoft YaHei UI\"; color: rgba(0, 0, 0, 230); background: transparent;");

    autoRunCheckBox = new QCheckBox(QString::fromUtf8("开机自动启动"), this);
    autoRunCheckBox->setStyleSheet(kCheckBoxStyle);
    autoRunCheckBox->move(24, 52);
    autoRunCheckBox->resize(autoRunCheckBox->sizeHint());
    // The state is read first and the toggle connected after, so building the
    // dialog writes nothing.
    autoRunCheckBox->setChecked(isAutoRunEnabled());
    connect(autoRunCheckBox, &QCheckBox::toggled, this, &ZqLiteQuitDialog::setAutoRun);

    confirmButton = new QPushButton(QString::fromUtf8("确定"), this);
    confirmButton->setGeometry(24, 120, 196, 32);
    confirmButton->setCursor(Qt::PointingHandCursor);
    confirmButton->setFocusPolicy(Qt::ClickFocus);
    confirmButton->setStyleSheet(kConfirmStyle);
    connect(confirmButton, &QAbstractButton::clicked, this, &ZqLiteQuitDialog::confirmed);

    cancelButton = new QPushButton(QString::fromUtf8("取消"), this);
    cancelButton->setGeometry(228, 120, 196, 32);
    cancelButton->setCursor(Qt::PointingHandCursor);
    cancelButton->setStyleSheet(kCancelStyle);
    connect(cancelButton, &QAbstractButton::clicked, this, &ZqLiteQuitDialog::cancelled);
}

bool ZqLiteQuitDialog::isAutoRunEnabled() {
    return settingModel()->isAutoRunEnabled();
}

QString ZqLiteQuitDialog::getLauncherPath() {
    return SettingModel::getLauncherPath();
}

void ZqLiteQuitDialog::setAutoRun(bool enabled) {
    SettingModel *model = settingModel();
    model->setAutoRun(enabled);
    const bool stored = model->isAutoRunEnabled();
    if (enabled && stored) {
        DataReport::reportBareEvent("autorun_result", false, 3);
    }
    // The box keeps what the user chose, also when nothing could be written
    // (no launcher path is known): it is not read back from the store.
}

void ZqLiteQuitDialog::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QRectF card(0, 0, kWidth, kHeight);
    painter.save();
    painter.setClipRect(QRect(0, 0, kWidth, 96));
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(card, 8, 8);
    painter.restore();
    painter.save();
    painter.setClipRect(QRect(0, 96, kWidth, 80));
    painter.setBrush(QColor(248, 251, 253));
    painter.drawRoundedRect(card, 8, 8);
    painter.restore();
    painter.setPen(QPen(QColor(238, 238, 238), 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter.drawLine(0, 96, kWidth, 96);
}
