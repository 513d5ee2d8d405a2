#pragma once

// The host of one message content (a MessageContentWidget): frameless,
// translucent and deleted when closed, in one of three modes chosen at
// construction:
//   - child overlay (not modal, not following): a dark mask over part of its
//     parent with the content centred on it;
//   - follower window (following): a frameless top-level window that moves to
//     its parent's position on request;
//   - modal dialog (modal): a window-modal frameless dialog with the content at
//     its top-left, dragged by the content's drag area.
// Escape closes it, Return/Enter can confirm, it can close itself after 12 s,
// and unless it follows its parent it tells a web view below to hide while it
// is shown (sigWebViewVisible(false)) and that it may show again on close.
//
//   auto *frame = new UiKit::GlobalMessageFrame(true, false, box->size(), window);
//   connect(frame, &UiKit::GlobalMessageFrame::sigCloseWindow, owner, &Owner::onClosed);
//   frame->setContentWidget(box, true, false);
//
// GUI thread only. The frame owns its content and its timer.

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QWidget>

class QTimer;

namespace UiKit {

class MessageContentWidget;

class GlobalMessageFrame : public QWidget {
    Q_OBJECT
public:
    static constexpr int kAutoCloseMs = 12000;

    GlobalMessageFrame(bool modal, bool followParent, const QSize &size, QWidget *parent = nullptr);
    ~GlobalMessageFrame() override;

    void setContentWidget(MessageContentWidget *content, bool show, bool autoClose);
    void closeWindow();
    void confirmAndClose();
    void setEnterKeyConfirm(bool enabled, int param);
    void setKeyboardCloseBlocked(bool blocked) { keyboardCloseBlocked_ = blocked; }
    void setRoundedCorners(bool rounded) { roundedCorners_ = rounded; }
    void enableNewMoveFeature(bool enable);

    bool isModalFrame() const { return modal_; }
    bool followsParent() const { return followParent_; }
    bool legacyCorners() const { return legacyCorners_; }
    bool isDragging() const { return dragging_; }
    bool isMoveBlocked() const { return moveBlocked_; }
    QRect contentDragArea() const { return dragArea_; }
    // The radius the mask is painted with; -1 when no mask is painted.
    int maskRadius() const;
    // Null until auto-close is asked for.
    QTimer *autoCloseTimer() const { return autoCloseTimer_; }

signals:
    void sigTimeOutClose();
    void sigOkBtnClicked(int param);
    void sigCloseWindow();
    void sigWebViewVisible(bool visible);
    void sigWindowDestroyed();

private slots:
    void onTimer();
    void onSetBlockMove(bool block);

public slots:
    void onRefreshPosition();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    bool keyboardCloseBlocked_ = false;
    bool modal_ = false;
    bool dragging_ = false;
    bool moveBlocked_ = false;
    bool followParent_ = false;
    QPoint dragOffset_;
    QTimer *autoCloseTimer_ = nullptr;
    bool legacyCorners_ = false;
    QRect dragArea_;
    bool newMoveFeature_ = false;
    bool enterConfirms_ = false;
    int okParam_ = 0;
    bool roundedCorners_ = false;
};

} // namespace UiKit
