#pragma once

// Frames that put the kit's 40 px soft shadow and light box around one widget:
// ModalBoxFrameWithoutTitle carries a ModalContentBase, is dragged by a 48 px
// band along its top when a modal GlobalMessageFrame hosts it, and asks its
// host to close when the content asks; ShawdowContainerFrame frames any
// widget and deletes itself when closed.
//
//   auto *frame = new UiKit::ShawdowContainerFrame(window);
//   frame->setContentWidget(card);           // frame is card + 80 in each direction
//
// GUI thread only. The shadow is rendered once, in setContentWidget.

#include <QPixmap>
#include <QWidget>

#include "orvo_guest/uikit/newui/message_content_widget.h"

namespace UiKit {

class ModalContentBase;

class ModalBoxFrameWithoutTitle : public MessageContentWidget {
    Q_OBJECT
public:
    explicit ModalBoxFrameWithoutTitle(QWidget *parent = nullptr);

    void setContentWidget(ModalContentBase *content);
    QRect dragArea() override;

    static int cornerRadius() { return 8; }
    static int shadowMargin() { return 40; }
    ModalContentBase *content() const { return content_; }
    const QPixmap &shadow() const { return shadow_; }

private slots:
    void onClose();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    ModalContentBase *content_ = nullptr;
    QPixmap shadow_;
};

class ShawdowContainerFrame : public QWidget {
    Q_OBJECT
public:
    explicit ShawdowContainerFrame(QWidget *parent = nullptr);

    void setContentWidget(QWidget *content);
    QWidget *content() const { return content_; }
    const QPixmap &shadow() const { return shadow_; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QPixmap shadow_;
    QWidget *content_ = nullptr;
};

} // namespace UiKit
