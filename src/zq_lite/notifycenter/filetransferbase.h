#pragma once

// Counting base of the file-transfer notices: one notice stands for one file,
// and later notices of the same transfer are merged into the shown box.

#include <algorithm>
#include <limits>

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
        // A peer's counts are 32-bit: the sums stop at the largest int.
        const auto add = [](int &to, int files) {
            to = static_cast<int>(std::min<qint64>(qint64(to) + files, std::numeric_limits<int>::max()));
        };
        const int files = std::max(info.fileCount, 1);
        add(fileCount_, files);
        if (info.success) {
            add(successCount_, files);
        }
    }

    // "all sent" or "n succeeded, m failed" over the counts so far.
    QString countsCaption() const {
        if (successCount_ == fileCount_) {
            return QStringLiteral("已成功发送 %1 个文件").arg(fileCount_, 0, 10, QLatin1Char(' '));
        }
        return QStringLiteral("成功 %1 个，失败 %2 个")
            .arg(successCount_, 0, 10, QLatin1Char(' '))
            .arg(fileCount_ - successCount_, 0, 10, QLatin1Char(' '));
    }

    QString marjorName_;
    int subType_ = 0;
    int fileCount_ = 0;
    int successCount_ = 0;
};

} // namespace NotifyCenter
