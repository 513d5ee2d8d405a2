#pragma once

// The drop area shown while a drag is under way: it registers a drop target
// on its frame's window, paints how a drag over it would be received, and
// reports the dropped paths.
//
// GUI thread only; lives as long as its frame, whose end revokes the target.
#include <QPixmap>
#include <QStringList>

#include "platform/native_window.h"
#include "zq_lite/notifycenter/notifycontentbase.h"

class DropTarget;

class DragDropOverlay : public NotifyCenter::NotifyContentBase {
    Q_OBJECT

public:
    enum DragState { kDragIdle = 0, kDragAccept = 1, kDragNotSupport = 2 };

    explicit DragDropOverlay(const NotifyCenter::NotifyBoxInfo &info, QWidget *parent = nullptr);
    ~DragDropOverlay() override;

    void prepare(platform::NativeWindow handle);
    void setSupported(bool supported);
    void setDragState(DragState state);
    DragState dragState() const { return dragState_; }
    bool isSupported() const { return supported_; }
    bool hasDropTarget() const { return dropTarget_ != nullptr; }

    bool isSameNotify(const NotifyCenter::NotifyBoxInfo &info) override;

signals:
    void filesDropped(const QStringList &filePaths);
    void dragEnteredOverlay();
    void dragLeftOverlay();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void initOleDropTarget(platform::NativeWindow handle);
    void onDrop(const std::vector<std::u16string> &paths);
    void onOleDragEnter(bool hasFiles);
    void onOleDragLeave();
    void revokeOleDropTarget();

    DragState dragState_ = kDragIdle;
    QPixmap logoPixmap_;
    QPixmap normalPixmap_;
    QPixmap notSupportPixmap_;
    bool supported_ = true;
    DropTarget *dropTarget_ = nullptr;
    platform::NativeWindow windowHandle_ = nullptr;
};
