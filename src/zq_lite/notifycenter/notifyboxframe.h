#pragma once

// The top-level window of one notice: a frameless translucent tool window that
// hosts one content chosen by the notice type, paints a soft shadow, and
// animates its own appearance and disappearance together with the slide of the
// boxes stacked above it.
//
//   auto *frame = new NotifyCenter::NotifyBoxFrame(info, nullptr, NotifyCenter::NotifyBoxFrame::kNormal);
//   frame->animationShowWindow(pos, framesAbove);   // emits sigShowAnimationFinished later
//
// GUI thread only. The frame deletes itself when it closes; owners hold it
// through QPointer. Animation finished signals arrive queued, so a listener
// never runs inside the animation step that ended.

#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QSize>
#include <QVariant>
#include <QWidget>

#include "zq_lite/notifycenter/notifyboxinfo.h"

class QScreen;

namespace NotifyCenter {

class NotifyContentBase;

class NotifyBoxFrame : public QWidget {
    Q_OBJECT
    Q_PROPERTY(qreal sizeRatio READ sizeRatio WRITE setSizeRatio)
public:
    enum WindowLayer { kStayOnTop = 0, kNormal = 1, kStayOnBottom = 2 };

    NotifyBoxFrame(const NotifyBoxInfo &info, QWidget *parent, WindowLayer layer);
    ~NotifyBoxFrame() override;

    // The show and close animations last this long (500 ms); tests shorten it.
    static void setAnimationDuration(int ms);
    static int animationDuration();

    QString getWindowId() const { return windowId_; }
    int getNotifyBoxType() const { return notifyBoxType_; }
    QSize getWindowSize() const { return windowSize_; }
    int windowLayer() const { return layer_; }
    NotifyContentBase *content() const { return content_; }
    bool isContentShown() const { return contentShown_; }
    const QPixmap &background() const { return background_; }

    qreal sizeRatio() const { return sizeRatio_; }
    void setSizeRatio(qreal ratio);

    void animationShowWindow(const QPoint &pos, const QList<QPointer<NotifyBoxFrame>> &framesAbove);
    // False when a close animation already ran on this frame.
    bool animationCloseWindow(const QList<QPointer<NotifyBoxFrame>> &framesAbove);
    void forceCloseWindow();
    void showAtPosition(const QPoint &pos);
    // Where the frame was last put (shown, slid or put back), as opposed to
    // pos(), which the window system may still report from an earlier move
    // (or, before the first report, as the origin). Slides start here.
    QPoint placedPosition() const { return placed_ ? placedPos_ : pos(); }
    // Moves the frame there and remembers it.
    void placeAt(const QPoint &pos);
    // Remembers where an animation under way leaves the frame.
    void setPlacedPosition(const QPoint &pos) {
        placed_ = true;
        placedPos_ = pos;
    }

    bool isSameNotify(const NotifyBoxInfo &info);
    void updateNotifyInfo(const NotifyBoxInfo &info);
    bool canMergeNotify(const NotifyBoxInfo &info);
    bool mergeNotify(const NotifyBoxInfo &info);

    // Hosts `content` (a child of the frame): the frame becomes the content's
    // size plus the shadow margins. The drag-and-drop windows bring their own.
    void setContent(NotifyContentBase *content, int notifyBoxType);

signals:
    void sigCloseWindow();
    void sigShowAnimationFinished();
    void sigCloseAnimationFinished();
    void sigDisconnectRequested(const QString &controllerDeviceId);

private slots:
    void onFrameClose();
    void onDpiChanged(qreal dpi);
    void onScreenChanged(QScreen *screen);
    void onHandleScreenAdded(QScreen *screen);
    void onPrimaryScreenChanged(QScreen *newPrimary);
    void onSizeValueChanged(const QVariant &value);
    void onShowAnimationFinished();
    void onCloseAnimationFinished();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void createContent(const NotifyBoxInfo &info);
    void renderBackground();
    void reapplySizeLater();
    void processWindowLayer();
    void refreshForScreen(const char *reason);

    qreal sizeRatio_ = 0;
    QString windowId_;
    int notifyBoxType_ = 1;
    QPixmap background_;
    QPointer<QScreen> screen_;
    NotifyContentBase *content_ = nullptr;
    QSize windowSize_;
    bool contentShown_ = false;
    bool closing_ = false;
    bool closeRequested_ = false;
    int layer_ = kNormal;
    bool placed_ = false;
    QPoint placedPos_;
};

} // namespace NotifyCenter
