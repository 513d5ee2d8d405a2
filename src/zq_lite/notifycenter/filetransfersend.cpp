/*
 * Lists sent files in a box of fixed size: the sender row comes first, then one row for each
 * notice. The constructor builds the widgets, swaps the scroll area's placeholder for the real
 * list and passes its own notice through addNotifyInfo(), the same path that merged notices take
 * later. Each pass updates the totals, the caption and the icon before it appends a row. The box
 * never grows; a longer list scrolls, so the window around it can keep its size.
 */
#include "zq_lite/notifycenter/filetransfersend.h"

#include <QCoreApplication>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "orvo_guest/common/help.h"
#include "orvo_guest/uikit/newui/svg_label.h"
#include "zq_lite/notifycenter/notifybottomwidget.h"
#include "zq_lite/notifycenter/notifytitlewidget.h"

namespace NotifyCenter {

namespace {

// With the list's right margin of 8 px a row takes 268 px, which fits the 270 px width of the
// scroll area.
constexpr int kRowWidth = 260;

const char *const kScrollStyle =
    "QScrollBar#scrollArea{background-color: transparent;}"
    "QScrollBar:vertical{background-color:transparent;margin-right:2px;border:0px;width:4px;}"
    "QScrollBar::handle:vertical{background:rgba(0, 0, 0, 64); border-radius:1px;min-height:8px;}"
    "QScrollBar::handle:vertical:hover, QScrollBar::handle:vertical:pressed{background:rgba(0, 0, 0, 115);}"
    "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical{background:none;border:0px;}"
    "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical{height:0px;background:transparent;border:0px;}";

QString fileLabel() {
    return QStringLiteral("文件：");
}

// The later rows line up under the first file name.
int fileIndent() {
    // Measured on first use and kept for all boxes. Size and weight match the font that
    // createFileRow() sets, otherwise the names would not line up.
    static const int width = Common::getTextWidth(fileLabel(), 14, QFont::Normal);
    return width;
}

} // namespace

FileTransferSend::FileTransferSend(const NotifyBoxInfo &info, QWidget *parent) : FileTransferBase(info, parent) {
    // Creates the widgets that the rest of the constructor works on, so it has to come first.
    setupUi();
    scrollArea_->viewport()->setStyleSheet(QStringLiteral("background-color: transparent;"));
    bottom_->initUi(QStringList{QStringLiteral("确定")}, false, 59);

    fileList_ = new QWidget();
    fileList_->setObjectName(QStringLiteral("fileList"));
    fileLayout_ = new QVBoxLayout(fileList_);
    fileLayout_->setAlignment(Qt::AlignTop);
    // Two 20 px rows and this gap make 42 px, the height of the scroll area: the sender and the
    // first file are visible without scrolling, and a third row makes the list scroll.
    fileLayout_->setSpacing(2);
    fileLayout_->setContentsMargins(0, 0, 8, 0);
    scrollArea_->setWidget(fileList_);
    scrollContents_ = nullptr; // the scroll area deleted the placeholder

    // Added directly and not through addNotifyInfo(), so firstFile_ stays true and the next row
    // still gets the file label.
    fileLayout_->addWidget(createFileRow(QStringLiteral("发送方：") + marjorName_, 0, fileList_));
    // Needs fileLayout_ and the caption and icon labels in place. Called from the constructor, it
    // runs this class's own version.
    addNotifyInfo(info);

    connect(bottom_, &NotifyBottomWidget::sigOkBtnClicked, this, &FileTransferSend::closeWindow);
    connect(title_, &NotifyTitleWidget::sigCloseWindow, this, &FileTransferSend::closeWindow);
}

void FileTransferSend::setupUi() {
    setObjectName(QStringLiteral("FileTransferSendClass"));
    resize(364, 180);
    setStyleSheet(QString());
    icon_ = new UiKit::Svglabel(this);
    icon_->setObjectName(QStringLiteral("icoLabel"));
    icon_->setGeometry(16, 46, 48, 48);
    caption_ = new QLabel(this);
    caption_->setObjectName(QStringLiteral("captionLabel"));
    caption_->setGeometry(80, 50, 270, 20);
    caption_->setStyleSheet(QStringLiteral("font: 14px \"Microsoft YaHei UI\";\ncolor: rgb(4, 11, 24);"));
    // A placeholder: addNotifyInfo() replaces it before the constructor ends.
    caption_->setText(QCoreApplication::translate("FileTransferSendClass", "OrvoRemote"));
    scrollArea_ = new QScrollArea(this);
    scrollArea_->setObjectName(QStringLiteral("scrollArea"));
    scrollArea_->setGeometry(80, 72, 270, 42);
    scrollArea_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    scrollArea_->setFrameShape(QFrame::NoFrame);
    scrollArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scrollArea_->setWidgetResizable(true);
    scrollArea_->setStyleSheet(QString::fromUtf8(kScrollStyle));
    // Created without a parent because setWidget() takes ownership of it, and deletes it when the
    // constructor sets the real list.
    scrollContents_ = new QWidget();
    scrollContents_->setObjectName(QStringLiteral("scrollAreaWidgetContents"));
    scrollContents_->resize(270, 42);
    scrollContents_->setStyleSheet(QStringLiteral("background-color: transparent;"));
    scrollArea_->setWidget(scrollContents_);
    title_ = new NotifyTitleWidget(this);
    title_->setObjectName(QStringLiteral("titleWidget"));
    title_->setGeometry(0, 0, 364, 44);
    bottom_ = new NotifyBottomWidget(this);
    bottom_->setObjectName(QStringLiteral("bottomWidget"));
    bottom_->setGeometry(0, 113, 364, 65);
    bottom_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    bottom_->setMinimumHeight(20);
    bottom_->setMaximumHeight(65);
    setWindowTitle(QCoreApplication::translate("FileTransferSendClass", "FileTransferSend"));
}

void FileTransferSend::addNotifyInfo(const NotifyBoxInfo &info) {
    // Comes first, since caption and icon are both derived from the totals. After two good notices
    // of one file each, a failed one gives 3 files with 2 successes: the caption turns to "2
    // succeeded, 1 failed" and the icon to the part_success one.
    count(info);
    const QString caption = countsCaption();
    const QString icon = successCount_ == fileCount_ ? QStringLiteral("file_transfer_send_success")
                                                     : QStringLiteral("file_transfer_send_part_success");
    caption_->setText(caption);
    // iconName_ starts empty, so the first notice loads an image; later ones reload it only when
    // the name changes.
    if (icon != iconName_) {
        iconName_ = icon;
        icon_->changeImage(icon, QMargins());
    }
    // A notice adds one row even if its fileCount is larger, so the number of rows can be lower
    // than the total in the caption.
    if (firstFile_) {
        firstFile_ = false;
        fileLayout_->addWidget(createFileRow(fileLabel() + info.minorName, 0, fileList_));
    } else {
        fileLayout_->addWidget(createFileRow(info.minorName, fileIndent(), fileList_));
    }
    fileList_->adjustSize();
}

bool FileTransferSend::canMerge(const NotifyBoxInfo &info) {
    return info.notifyBoxSubType == subType_ && info.marjorName == marjorName_;
}

QFrame *FileTransferSend::createFileRow(const QString &text, int indent, QWidget *parent) {
    auto *row = new QFrame(parent);
    row->setFixedSize(kRowWidth, 20);
    row->setStyleSheet(QStringLiteral("background-color:transparent;"));
    row->setFrameShape(QFrame::NoFrame);
    auto *label = new QLabel(row);
    label->setObjectName(QStringLiteral("fileRowLabel"));
    // File and device names come from the peer: plain text only.
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(QStringLiteral("font: 14px \"Microsoft YaHei UI\";color:rgb(96, 98, 102);"));
    // The indent is taken off the width, so the label's right edge stays at 260 px: an indent of
    // 42 leaves 218 px, and the text is elided to that same width.
    label->setGeometry(indent, 0, kRowWidth - indent, 20);
    label->setText(Common::elideText(text, kRowWidth - indent, 14, Qt::ElideMiddle, QFont::Normal));
    return row;
}

} // namespace NotifyCenter
