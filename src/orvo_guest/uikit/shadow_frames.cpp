/*
 * Each frame takes one content widget, sizes itself around it and renders the shadow into a pixmap
 * that paintEvent merely draws. Everything happens in setContentWidget, so the content needs its
 * final size before that call; a later resize changes neither frame nor shadow. The modal frame
 * also passes the content's close request on to its host.
 */
#include "orvo_guest/uikit/shadow_frames.h"

#include <QPainter>
#include <QVBoxLayout>

#include "orvo_guest/uikit/newui/modal_box_frame.h"
#include "orvo_guest/uikit/newui/shadow_pixmap.h"

namespace UiKit {

namespace {

constexpr int kMargin = 40;

// Both frames hold their widget the same way: 40 px all round, shadow behind.
void frameWidget(QWidget *frame, QWidget *content) {
    content->setParent(frame);
    // The content's current size counts: 300 x 200 gives a fixed frame of 380 x 280.
    frame->setFixedSize(content->width() + 2 * kMargin, content->height() + 2 * kMargin);
    if (frame->layout() == nullptr) {
        auto *layout = new QVBoxLayout(frame);
        layout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
        layout->setSpacing(0);
    }
    frame->layout()->addWidget(content);
}

void paintShadow(QWidget *frame, const QPixmap &shadow) {
    QPainter painter(frame);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.drawPixmap(frame->rect(), shadow);
}

} // namespace

ModalBoxFrameWithoutTitle::ModalBoxFrameWithoutTitle(QWidget *parent) : MessageContentWidget(parent) {}

void ModalBoxFrameWithoutTitle::setContentWidget(ModalContentBase *content) {
    // The first content stays for good; a second call or a null pointer changes nothing.
    if (content == nullptr || content_ != nullptr) {
        return;
    }
    content_ = content;
    frameWidget(this, content);
    connect(content, &ModalContentBase::sigCloseWindow, this, &ModalBoxFrameWithoutTitle::onClose);
    // Has to follow frameWidget, which gives the frame its final size.
    shadow_ = buildShadowPixmap(this);
}

QRect ModalBoxFrameWithoutTitle::dragArea() {
    // In frame coordinates and without the shadow margin: a frame 380 wide gives a band 300 wide
    // starting at (40, 40).
    return QRect(kMargin, kMargin, width() - 2 * kMargin, 48);
}

void ModalBoxFrameWithoutTitle::onClose() {
    emit sigCloseWindow();
}

void ModalBoxFrameWithoutTitle::paintEvent(QPaintEvent *) {
    paintShadow(this, shadow_);
}

ShawdowContainerFrame::ShawdowContainerFrame(QWidget *parent) : QWidget(parent) {
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    // The content is a child of the frame and dies with it on close, so pointers to either must
    // not be used afterwards.
    setAttribute(Qt::WA_DeleteOnClose);
}

void ShawdowContainerFrame::setContentWidget(QWidget *content) {
    if (content == nullptr || content_ != nullptr) {
        return;
    }
    content_ = content;
    frameWidget(this, content);
    shadow_ = buildShadowPixmap(this);
}

void ShawdowContainerFrame::paintEvent(QPaintEvent *) {
    paintShadow(this, shadow_);
}

} // namespace UiKit
