#pragma once

// The box that reports files sent from this computer: a caption with the
// counts, a status icon and a scrolling list of the file names.

#include "zq_lite/notifycenter/filetransferbase.h"

class QFrame;
class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace UiKit {
class Svglabel;
}

namespace NotifyCenter {

class NotifyTitleWidget;
class NotifyBottomWidget;

class FileTransferSend : public FileTransferBase {
    Q_OBJECT
public:
    FileTransferSend(const NotifyBoxInfo &info, QWidget *parent = nullptr);

    void addNotifyInfo(const NotifyBoxInfo &info) override;
    bool canMerge(const NotifyBoxInfo &info) override;

    // A fixed 260 x 20 row whose label starts at `indent` and is elided in the middle.
    static QFrame *createFileRow(const QString &text, int indent, QWidget *parent = nullptr);

    QLabel *captionLabel() const { return caption_; }
    UiKit::Svglabel *iconLabel() const { return icon_; }
    QWidget *fileList() const { return fileList_; }
    QString iconName() const { return iconName_; }
    NotifyTitleWidget *titleWidget() const { return title_; }
    NotifyBottomWidget *bottomWidget() const { return bottom_; }

private:
    void setupUi();

    UiKit::Svglabel *icon_ = nullptr;
    QLabel *caption_ = nullptr;
    QScrollArea *scrollArea_ = nullptr;
    QWidget *scrollContents_ = nullptr;
    NotifyTitleWidget *title_ = nullptr;
    NotifyBottomWidget *bottom_ = nullptr;
    bool firstFile_ = true;
    QString iconName_;
    QWidget *fileList_ = nullptr;
    QVBoxLayout *fileLayout_ = nullptr;
};

} // namespace NotifyCenter
