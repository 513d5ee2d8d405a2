#pragma once

// Counting base of the file-transfer notices: one notice stands for one file,
// and later notices of the same transfer are merged into the shown box.

#include "zq_lite/notifycenter/notifycontentbase.h"

namespace NotifyCenter {

class FileTransferBase : public NotifyContentBase {
    Q_OBJECT
public:
    explicit FileTransferBase(const NotifyBoxInfo &info, QWidget *parent = nullptr)
        : NotifyContentBase(parent), marjorName_(info.marjorName), subType_(info.notifyBoxSubType) {}

    // Counts the notice and updates what the box shows.
    virtual void addNotifyInfo(const NotifyBoxInfo &info) = 0;
    virtual bool canMerge(const NotifyBoxInfo &info) = 0;

    int fileCount() const { return fileCount_; }
    int successCount() const { return successCount_; }

protected:
    void count(const NotifyBoxInfo &info) {
        ++fileCount_;
        if (info.success) {
            ++successCount_;
        }
    }

    QString marjorName_;
    int subType_ = 0;
    int fileCount_ = 0;
    int successCount_ = 0;
};

} // namespace NotifyCenter
