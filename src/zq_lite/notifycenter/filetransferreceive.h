#pragma once

// The box that reports received files, with a button that opens the folder
// they were stored in.

#include "zq_lite/notifycenter/filetransferbase.h"

class QVBoxLayout;

namespace NotifyCenter {

class NotifyTitleWidget;
class NotifyMiddleWidget;
class NotifyBottomWidget;

class FileTransferReceive : public FileTransferBase {
    Q_OBJECT
public:
    FileTransferReceive(const NotifyBoxInfo &info, QWidget *parent = nullptr);

    void addNotifyInfo(const NotifyBoxInfo &info) override;
    bool canMerge(const NotifyBoxInfo &info) override;

    // The folder the open button shows: the storage folder, else its parent,
    // else the program's folder.
    static QString folderToOpen(const QString &storagePath);

    NotifyMiddleWidget *middleWidget() const { return middle_; }
    NotifyBottomWidget *bottomWidget() const { return bottom_; }
    QString iconName() const { return iconName_; }
    QString caption() const { return caption_; }
    QString secondText() const { return secondText_; }

private slots:
    void onOpenFolderClicked();

private:
    void computeTexts();

    QVBoxLayout *layout_ = nullptr;
    NotifyTitleWidget *title_ = nullptr;
    NotifyMiddleWidget *middle_ = nullptr;
    NotifyBottomWidget *bottom_ = nullptr;
    QString storagePath_;
    QString iconName_;
    QString caption_;
    QString secondText_;
};

} // namespace NotifyCenter
