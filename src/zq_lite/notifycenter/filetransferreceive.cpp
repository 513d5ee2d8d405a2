/*
 * Shows the result of received files and offers to open their folder. Each notice, the first one
 * included, takes the same path: count() adds it to the totals, computeTexts() derives icon,
 * caption and detail text from them, and the middle widget displays the three strings. The open
 * button looks for an existing folder, hands it to the platform's shell and then asks for the box
 * to be closed.
 */
#include "zq_lite/notifycenter/filetransferreceive.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QVBoxLayout>

#include "base/log/log.h"
#include "orvo_guest/common/help.h"
#include "platform/shell_open.h"
#include "zq_lite/notifycenter/notifybottomwidget.h"
#include "zq_lite/notifycenter/notifymiddlewidget.h"
#include "zq_lite/notifycenter/notifytitlewidget.h"

namespace NotifyCenter {

FileTransferReceive::FileTransferReceive(const NotifyBoxInfo &info, QWidget *parent)
    : FileTransferBase(info, parent), storagePath_(info.marjorName) {
    setObjectName(QStringLiteral("FileTransferReceiveClass"));
    resize(364, 158);
    setStyleSheet(QString());
    layout_ = new QVBoxLayout(this);
    layout_->setObjectName(QStringLiteral("verticalLayout"));
    layout_->setSpacing(0);
    layout_->setContentsMargins(0, 0, 0, 0);
    title_ = new NotifyTitleWidget(this);
    title_->setObjectName(QStringLiteral("titleWidget"));
    middle_ = new NotifyMiddleWidget(this);
    middle_->setObjectName(QStringLiteral("middleWidget"));
    bottom_ = new NotifyBottomWidget(this);
    bottom_->setObjectName(QStringLiteral("bottomWidget"));
    bottom_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    bottom_->setMinimumHeight(20);
    bottom_->setMaximumHeight(65);
    layout_->addWidget(title_);
    layout_->addWidget(middle_);
    layout_->addWidget(bottom_);
    setWindowTitle(QCoreApplication::translate("FileTransferReceiveClass", "FileTransferReceive"));

    // The totals start at zero, so the notice must be counted before the texts are computed;
    // otherwise the box would open with the failure caption.
    count(info);
    computeTexts();
    middle_->initUi(iconName_, caption_, secondText_);
    bottom_->initUi(QStringList{QStringLiteral("打开文件夹"), QStringLiteral("确定")}, false, 59);
    connect(bottom_, &NotifyBottomWidget::sigOkBtnClicked, this, &FileTransferReceive::onOpenFolderClicked);
    // The cancel signal belongs to the second button, which is the plain confirm button here, so
    // it just closes the box.
    connect(bottom_, &NotifyBottomWidget::sigCancelBtnClicked, this, &FileTransferReceive::closeWindow);
    connect(title_, &NotifyTitleWidget::sigCloseWindow, this, &FileTransferReceive::closeWindow);
    setFixedWidth(364);
    adjustSize();
}

void FileTransferReceive::computeTexts() {
    // Zero successes is tested first, because countsCaption() would otherwise report "0 succeeded,
    // n failed". With 3 files counted and 2 successful, the else branch gives the mixed caption
    // and the part_failed icon.
    if (successCount_ == 0) {
        caption_ = QStringLiteral("发送失败");
        iconName_ = QStringLiteral("file_transfer_recv_failed");
    } else {
        caption_ = countsCaption();
        iconName_ = successCount_ == fileCount_ ? QStringLiteral("file_transfer_recv_success")
                                                : QStringLiteral("file_transfer_recv_part_failed");
    }
    // Sender and path are elided separately, each to 265 px, so a long one cannot push out the
    // other or swallow the line break between them.
    const QString sender =
        Common::elideText(QStringLiteral("发送方：") + marjorName_, 265, 14, Qt::ElideMiddle, QFont::Normal);
    const QString path =
        Common::elideText(QStringLiteral("存储路径：") + storagePath_, 265, 14, Qt::ElideMiddle, QFont::Normal);
    secondText_ = sender + QLatin1Char('\n') + path;
}

void FileTransferReceive::addNotifyInfo(const NotifyBoxInfo &info) {
    count(info);
    computeTexts();
    // The widgets already exist, so a merged notice only replaces their content; the buttons stay
    // as they are.
    middle_->updateContent(iconName_, caption_, secondText_);
}

bool FileTransferReceive::canMerge(const NotifyBoxInfo &info) {
    return info.notifyBoxSubType == subType_ && info.marjorName == marjorName_ && info.marjorName == storagePath_;
}

QString FileTransferReceive::folderToOpen(const QString &storagePath) {
    const QString native = QDir::toNativeSeparators(storagePath);
    // An empty path fails this test and the next one, and so ends at the program's folder.
    if (!native.isEmpty() && QFileInfo(native).isDir()) {
        return native;
    }
    // The parent is worked out from the path text, so the path itself need not exist: for a
    // missing /data/in/a.zip this gives /data/in. Just one level is tried.
    const QString parent = QFileInfo(native).absolutePath();
    if (!native.isEmpty() && QFileInfo(parent).isDir()) {
        return parent;
    }
    return QCoreApplication::applicationDirPath();
}

void FileTransferReceive::onOpenFolderClicked() {
    const QString folder = folderToOpen(storagePath_);
    LOG_INFO(LogModule::Global) << "open folder " << folder.toStdString();
    // Through the platform's shell, as every program this one starts: the
    // handler gets the environment this program was given.
    platform::shellExecute("open", folder.toStdString(), "", "", platform::kSwShowNormal);
    // The box asks to be closed whatever came of the shell call, whose result is not looked at.
    emit sigCloseWindow();
}

} // namespace NotifyCenter
