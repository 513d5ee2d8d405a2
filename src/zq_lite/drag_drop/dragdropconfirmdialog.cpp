/*
 * Builds the fixed-size box that asks whether dropped files are to be sent. The constructor keeps
 * the paths, takes the device and folder from the record and loads the pictures before it calls
 * setupUi, which fills the widgets from those members and so must come after them. The buttons
 * only emit signals and leave hiding the box to the receiver. Names pass through displayName for
 * the title alone, while the send signal carries the stored paths unchanged.
 */
#include "zq_lite/drag_drop/dragdropconfirmdialog.h"

#include <QPainter>

#include "base/log/log.h"
#include "orvo_guest/uikit/newui/image_prefix.h"
#include "platform/local_names.h"
#include "zq_lite/drag_drop/dragdroplogo.h"

namespace {

const QString kCloseStyle = QStringLiteral("QPushButton{background: transparent;border: none;}"
                                           "QPushButton:hover{background: rgba(0,0,0,15); border-radius:4px;}"
                                           "QPushButton:pressed{background: rgba(0,0,0,30); border-radius:4px;}");
const QString kButtonStyle = QStringLiteral(
    "QPushButton{background-color: transparent;color: rgba(0,0,0,180);border-radius: 6px;font-size: 13px;"
    "font-family: \"Microsoft YaHei UI\";border: 1px solid rgba(0,0,0,30);}"
    "QPushButton:hover{background-color: rgba(0,0,0,20);}"
    "QPushButton:pressed{background-color: rgba(0,0,0,35);}");

QFont labelFont() {
    QFont font(QStringLiteral("Microsoft YaHei UI"));
    font.setPixelSize(14);
    font.setWeight(50);
    return font;
}

} // namespace

DragDropConfirmDialog::DragDropConfirmDialog(const NotifyCenter::NotifyBoxInfo &info, const QStringList &paths,
                                             QWidget *parent)
    : NotifyCenter::NotifyContentBase(parent) {
    // Empty strings are dropped here, so both the count in the title and the list that is sent
    // leave them out.
    for (const QString &path : paths) {
        if (!path.isEmpty()) {
            filePaths << path;
        }
    }
    remoteDeviceName = info.minorName;
    downloadPath = info.extraString1;
    logoPixmap = renderDragDropLogo();
    confirmPixmap = QPixmap(QString(UiKit::kImagePrefix) + "drag/drag_confirm.png");
    closePixmap = QPixmap(QString(UiKit::kImagePrefix) + "drag/drag_close.png");
    if (confirmPixmap.isNull()) {
        LOG_WARN(LogModule::DragDrop) << "Failed to load drag_confirm.png from resources";
    }
    if (closePixmap.isNull()) {
        LOG_WARN(LogModule::DragDrop) << "Failed to load drag_close.png from resources";
    }
    setupUi();
    setFixedSize(364, 173);
}

QString DragDropConfirmDialog::displayName(const QString &path) {
    // A local path separates by "/" only (a "\\" is part of a name); a
    // path without one is read in the host's form.
    const QChar separator = path.contains(QLatin1Char('/')) ? QLatin1Char('/') : QLatin1Char('\\');
    // Takes what follows the last separator: "/tmp/a\b.txt" gives "a\b.txt" because it holds a
    // slash, while "C:\x\b.txt" gives "b.txt". A path that ends in its separator gives an empty
    // name.
    QString name = QString::fromStdU16String(platform::localPathText(path.section(separator, -1).toStdU16String()));
    // A control character (a line feed is a legal name byte) would break the
    // one-line label: U+FFFD stands for it, as for a byte that is not UTF-8.
    for (QChar &c : name) {
        // One code unit replaces one, so the length of the name stays the same.
        if (c.unicode() < 0x20) {
            c = QChar(QChar::ReplacementCharacter);
        }
    }
    return name;
}

// Compares the type alone: two confirmations count as the same notice whatever their device or
// files.
bool DragDropConfirmDialog::isSameNotify(const NotifyCenter::NotifyBoxInfo &info) {
    return info.notifyBoxType == NotifyCenter::kNotifyDragDropConfirm;
}

void DragDropConfirmDialog::setupUi() {
    closeButton = new QPushButton(this);
    closeButton->setGeometry(326, 10, 24, 24);
    closeButton->setToolTip(QString());
    if (!closePixmap.isNull()) {
        closeButton->setIcon(QIcon(closePixmap));
        closeButton->setIconSize(QSize(24, 24));
    }
    closeButton->setStyleSheet(kCloseStyle);

    imageLabel = new QLabel(this);
    imageLabel->setGeometry(17, 47, 48, 48);
    imageLabel->setStyleSheet(QStringLiteral("background:transparent;"));
    imageLabel->setScaledContents(true);
    if (!confirmPixmap.isNull()) {
        imageLabel->setPixmap(confirmPixmap);
    }

    // The three text rows differ only in top edge and colour. At 18 pixels high and 19 apart (52,
    // 71, 90) they leave one pixel between them, and their width of 268 is the limit used wherever
    // a text is elided.
    auto makeLabel = [this](int y, const char *style) {
        auto *label = new QLabel(this);
        label->setGeometry(80, y, 268, 18);
        label->setFont(labelFont());
        label->setStyleSheet(QString::fromLatin1(style));
        return label;
    };
    titleLabel = makeLabel(52, "color: rgba(0,0,0,230); background:transparent;");
    targetLabel = makeLabel(71, "color: rgba(0,0,0,153); background:transparent;");
    pathLabel = makeLabel(90, "color: rgba(0,0,0,153); background:transparent;");

    sendButton = new QPushButton(QStringLiteral("发送"), this);
    sendButton->setGeometry(17, 129, 161, 29);
    sendButton->setStyleSheet(kButtonStyle);
    cancelButton = new QPushButton(QStringLiteral("取消"), this);
    cancelButton->setGeometry(185, 129, 161, 29);
    cancelButton->setStyleSheet(kButtonStyle);
    for (QPushButton *button : {closeButton, sendButton, cancelButton}) {
        button->setCursor(Qt::PointingHandCursor);
    }

    // Closing the box counts as a refusal: it emits the same signal as the cancel button.
    connect(closeButton, &QPushButton::clicked, this, [this] { emit cancelClicked(); });
    connect(sendButton, &QPushButton::clicked, this, [this] {
        LOG_INFO(LogModule::DragDrop) << "Send clicked, file count=" << filePaths.size();
        emit sendClicked(filePaths);
    });
    connect(cancelButton, &QPushButton::clicked, this, [this] {
        LOG_INFO(LogModule::DragDrop) << "Cancel clicked";
        emit cancelClicked();
    });

    updateFileSummary();
    const QString target = QStringLiteral("发送到") + QStringLiteral(" ") + remoteDeviceName;
    // Measured with the label's own font, which makeLabel has already set. Eliding in the middle
    // keeps both the start and the end of the text readable.
    targetLabel->setText(targetLabel->fontMetrics().elidedText(target, Qt::ElideMiddle, 268));
    // "Downloads" is only shown in place of an empty folder; downloadPath itself stays empty.
    const QString where =
        QStringLiteral("存放路径 ：") + (downloadPath.isEmpty() ? QStringLiteral("Downloads") : downloadPath);
    pathLabel->setText(pathLabel->fontMetrics().elidedText(where, Qt::ElideMiddle, 268));
}

// One file "a.txt" is shown by its name alone; three files give "a.txt 等 3 项", where the count
// includes the named one. With no paths the title stays blank.
void DragDropConfirmDialog::updateFileSummary() {
    if (filePaths.isEmpty()) {
        return;
    }
    const QString name = displayName(filePaths.first());
    const QString text = filePaths.size() == 1 ? name : QStringLiteral("%1 等 %2 项").arg(name).arg(filePaths.size());
    titleLabel->setText(titleLabel->fontMetrics().elidedText(text, Qt::ElideMiddle, 268));
}

// The logo is painted on the box itself, with no label of its own. A null pixmap, which
// renderDragDropLogo returns for an unusable resource, just leaves the corner empty.
void DragDropConfirmDialog::paintEvent(QPaintEvent *) {
    if (logoPixmap.isNull()) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    painter.drawPixmap(QRect(12, 6, 94, 32), logoPixmap);
}
