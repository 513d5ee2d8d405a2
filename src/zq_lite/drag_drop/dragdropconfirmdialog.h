#pragma once

// The confirmation after a drop: which files, to which controller, into which
// folder, with send and cancel. Send hands back exactly the dropped paths.
//
// GUI thread only; built whole by its constructor.
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QStringList>

#include "zq_lite/notifycenter/notifycontentbase.h"

class DragDropConfirmDialog : public NotifyCenter::NotifyContentBase {
    Q_OBJECT

public:
    // The paths come as the list the drop gave: a local name may hold any
    // byte but "/" and NUL, a line feed too. The record gives the device
    // (minorName) and the folder (extraString1).
    DragDropConfirmDialog(const NotifyCenter::NotifyBoxInfo &info, const QStringList &paths, QWidget *parent = nullptr);

    bool isSameNotify(const NotifyCenter::NotifyBoxInfo &info) override;

    // The file name part of a path, as one line of text to show.
    static QString displayName(const QString &path);

    const QStringList &paths() const { return filePaths; }
    QLabel *title() const { return titleLabel; }
    QLabel *target() const { return targetLabel; }
    QLabel *path() const { return pathLabel; }
    QPushButton *send() const { return sendButton; }
    QPushButton *cancel() const { return cancelButton; }
    QPushButton *close() const { return closeButton; }

signals:
    void sendClicked(const QStringList &filePaths);
    void cancelClicked();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void setupUi();
    void updateFileSummary();

    QPixmap logoPixmap;
    QPixmap confirmPixmap;
    QPixmap closePixmap;
    QLabel *imageLabel = nullptr;
    QLabel *titleLabel = nullptr;
    QLabel *targetLabel = nullptr;
    QLabel *pathLabel = nullptr;
    QPushButton *sendButton = nullptr;
    QPushButton *cancelButton = nullptr;
    QPushButton *closeButton = nullptr;
    QStringList filePaths;
    QString remoteDeviceName;
    QString downloadPath;
};
