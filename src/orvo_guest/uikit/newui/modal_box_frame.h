#pragma once

// The frame of the kit's modal boxes: a soft 96 px shadow around a light box
// with a 44 px title bar (a back button hidden until the content asks for it,
// and a close button) above one ModalContentBase. Its drag area is the title
// bar, so a modal GlobalMessageFrame hosting it is dragged by the title.
// Over its visible box it can show a message (any widget, in a footer box on a
// dark mask) and, when the content wants a confirmation before closing, a
// two-button quit question.
//
//   auto *frame = new UiKit::ModalBoxFrame;
//   frame->setContentWidget(content);              // content: a ModalContentBase
//   auto *host = new UiKit::GlobalMessageFrame(true, false, frame->size(), window);
//   host->setContentWidget(frame, true, false);
//   content->showMessageWindow(errorBox, false, 0); // later, from the content
//
// GUI thread only. The frame is deleted by its owner (a host deletes it on close).

#include <QPixmap>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QWidget>

#include "orvo_guest/uikit/newui/global_message_frame.h"
#include "orvo_guest/uikit/newui/message_content_widget.h"

namespace UiKit {

class SvgPushButton;

// What a modal box frame carries; derived contents decide about quitting and going back.
class ModalContentBase : public QWidget {
    Q_OBJECT
public:
    explicit ModalContentBase(QWidget *parent = nullptr);

    virtual bool needQuitConfirm();
    virtual void handleBack();
    // Runs before the frame asks its host to close.
    virtual void handleQuitConfirmed();
    virtual void quitQuestionTexts(QString &title, QString &content, QString &okText);

    void showBackButton(bool visible);
    // Both only act when this content sits in a ModalBoxFrame.
    void showMessageWindow(QWidget *message, bool enterConfirms, int param);
    void closeMessageWindow();

signals:
    void sigCloseWindow();
    void sigBackBtnVisible(bool visible);
};

// The question over the whole visible box: "really quit?" with confirm and cancel.
class QuitQuestionBox : public QWidget {
    Q_OBJECT
public:
    QuitQuestionBox(const QString &title, const QString &content, const QString &okText, const QRect &geometry,
                    QWidget *parent = nullptr);

    void setSquareCorners(bool square) { squareCorners_ = square; }
    bool squareCorners() const { return squareCorners_; }

signals:
    void sigCloseWindow();
    void sigConfirmClicked();

private slots:
    void onCancelClicked();
    void onConfirmClicked();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool squareCorners_ = false;
};

class ModalBoxFrame : public MessageContentWidget {
    Q_OBJECT
public:
    static constexpr int kShadow = 96;
    static constexpr int kTitleHeight = 44;

    explicit ModalBoxFrame(QWidget *parent = nullptr);

    void setContentWidget(ModalContentBase *content);
    void showMessage(MessageContentWidget *message, bool enterConfirms, int param);
    void closeMessage();

    QRect dragArea() override;
    QPoint centeredPosition(int width, int height) override;

    // The shadowed box for a frame of that logical size, in device pixels of `ratio`.
    static QPixmap buildBackground(const QSize &logicalSize, double ratio, bool legacyCorners);
    // Corner slice side in device pixels at `ratio` (the top corners are 32 taller).
    static int cornerSlice(double ratio) { return static_cast<int>(ratio * 104); }

    bool legacyCorners() const { return legacyCorners_; }
    ModalContentBase *content() const { return content_; }
    QWidget *titleBar() const { return titleBar_; }
    SvgPushButton *backButton() const { return backButton_; }
    SvgPushButton *closeButton() const { return closeButton_; }
    QSize contentSize() const { return contentSize_; }
    GlobalMessageFrame *messageFrame() const { return messageFrame_; }
    const QPixmap &background() const { return background_; }

signals:
    void sigWindowMoved();

protected slots:
    void onClose();
    void onBack();
    void onQuitQuestionBoxClose();
    void onConfirmQuitWindow();
    void setBackBtnVisible(bool visible);
    virtual void onEnterKeyPressed(int param);

protected:
    void paintEvent(QPaintEvent *event) override;
    void moveEvent(QMoveEvent *event) override;

private:
    void createTitleBar(int width);
    QPixmap buildBackground();
    QuitQuestionBox *createQuitQuestionBox(const QString &title, const QString &content, const QString &okText);

    bool legacyCorners_ = false;
    ModalContentBase *content_ = nullptr;
    QPixmap background_;
    QWidget *titleBar_ = nullptr;
    SvgPushButton *backButton_ = nullptr;
    SvgPushButton *closeButton_ = nullptr;
    QSize contentSize_;
    QPointer<GlobalMessageFrame> messageFrame_;
};

} // namespace UiKit
