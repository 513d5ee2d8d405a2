/*
 * Wraps a content widget in a shadowed card with a title bar and handles how it closes. The
 * content reaches the frame by signals or through its parent pointer, which setContentWidget sets,
 * so its message calls work only after that. On close the content decides whether a question is
 * needed; if so, a QuitQuestionBox covers the card and dragging is blocked until the user cancels,
 * while a confirmation asks the host to close the frame. Messages lie on an overlay, at most one
 * at a time, that is told when the frame moves.
 */
#include "orvo_guest/uikit/newui/modal_box_frame.h"

#include <QPainter>
#include <QVBoxLayout>

#include "base/log/log.h"
#include "orvo_guest/common/help.h"
#include "orvo_guest/uikit/newui/command_message_box.h"
#include "orvo_guest/uikit/newui/common_content_box.h"
#include "orvo_guest/uikit/newui/corner_style.h"
#include "orvo_guest/uikit/newui/global_message_frame.h"
#include "orvo_guest/uikit/newui/svg_push_button.h"

namespace UiKit {

namespace {

constexpr int kFooterHeight = 80;

} // namespace

// ---- ModalContentBase ----

ModalContentBase::ModalContentBase(QWidget *parent) : QWidget(parent) {}

bool ModalContentBase::needQuitConfirm() {
    // With this answer onClose asks for closing at once, and neither quitQuestionTexts nor
    // handleQuitConfirmed is called.
    return false;
}

void ModalContentBase::handleBack() {}

void ModalContentBase::handleQuitConfirmed() {}

// Takes title, text and button text in that order. Left untouched, they reach the question box
// empty.
void ModalContentBase::quitQuestionTexts(QString &, QString &, QString &) {}

void ModalContentBase::showBackButton(bool visible) {
    emit sigBackBtnVisible(visible);
}

void ModalContentBase::showMessageWindow(QWidget *message, bool enterConfirms, int param) {
    // The content must be a direct child of the frame; inside another wrapper the cast gives null
    // and nothing is shown. On either early return the message is left untouched with the caller.
    auto *frame = qobject_cast<ModalBoxFrame *>(parentWidget());
    if (frame == nullptr) {
        LOG_INFO(LogModule::Global) << "pModalBoxFrame is nullptr";
        return;
    }
    if (message == nullptr) {
        return;
    }
    // The box is built from the message's current size, so the message needs its final size before
    // the call.
    auto *box = new CommonContentBox(message->size());
    box->setContent(message, kFooterHeight);
    frame->showMessage(box, enterConfirms, param);
}

void ModalContentBase::closeMessageWindow() {
    auto *frame = qobject_cast<ModalBoxFrame *>(parentWidget());
    if (frame == nullptr) {
        LOG_INFO(LogModule::Global) << "pModalBoxFrame is nullptr";
        return;
    }
    frame->closeMessage();
}

// ---- QuitQuestionBox ----

QuitQuestionBox::QuitQuestionBox(const QString &title, const QString &content, const QString &okText,
                                 const QRect &geometry, QWidget *parent)
    : QWidget(parent) {
    setGeometry(geometry);
    auto *question = new CommandMessageBox();
    question->setLoadingOnConfirm(false);
    question->setMessage(title, content, okText);
    // The size is read after setMessage, so any change the texts make to it is included.
    auto *box = new CommonContentBox(question->size(), this);
    box->setContent(question, kFooterHeight);
    box->move((width() - box->width()) / 2, (height() - box->height()) / 2);
    connect(question, &CommandMessageBox::sigCloseWindow, this, &QuitQuestionBox::onCancelClicked);
    connect(question, &CommandMessageBox::sigConfirmClicked, this, &QuitQuestionBox::onConfirmClicked);
    // Cancelling closes the box and thereby frees it, so a new one is created for every question.
    setAttribute(Qt::WA_DeleteOnClose);
}

void QuitQuestionBox::onCancelClicked() {
    emit sigCloseWindow();
    close();
}

void QuitQuestionBox::onConfirmClicked() {
    // The box stays open here; the frame's own close request follows, and the box is its child.
    emit sigConfirmClicked();
}

void QuitQuestionBox::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 77));
    // The dimming has to follow the card's corner shape, or it would show outside rounded corners.
    const int radius = squareCorners_ ? 0 : 7;
    painter.drawRoundedRect(QRect(0, 0, width(), height()), radius, radius, Qt::AbsoluteSize);
}

// ---- ModalBoxFrame ----

ModalBoxFrame::ModalBoxFrame(QWidget *parent) : MessageContentWidget(parent) {
    // Read once, so the background and the question boxes of this frame agree on the corner shape.
    legacyCorners_ = useLegacyCorners();
}

void ModalBoxFrame::setContentWidget(ModalContentBase *content) {
    // A refused content is not reparented and remains the caller's.
    if (content == nullptr || content_ != nullptr) {
        // One content per frame: the layout and title bar are built for it.
        return;
    }
    contentSize_ = content->size();
    createTitleBar(content->width());
    content_ = content;
    content->setParent(this);
    connect(content, &ModalContentBase::sigBackBtnVisible, this, &ModalBoxFrame::setBackBtnVisible);
    // The frame is larger than the content by the title bar and by a shadow margin on all four
    // sides.
    setFixedSize(content->width() + 2 * kShadow, content->height() + kTitleHeight + 2 * kShadow);
    // From here on this is the card without its shadow. Question boxes and message overlays take
    // this size, so they cover the title bar as well.
    contentSize_.rheight() += kTitleHeight;
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(kShadow, kShadow, kShadow, kShadow);
    layout->setSpacing(0);
    layout->addWidget(titleBar_);
    layout->addWidget(content);
    // Comes last because the image is rendered for size(), which is fixed only above.
    background_ = buildBackground();
}

void ModalBoxFrame::createTitleBar(int width) {
    if (titleBar_) {
        return;
    }
    titleBar_ = new QWidget(this);
    titleBar_->setWindowFlags(titleBar_->windowFlags() | Qt::FramelessWindowHint);
    titleBar_->setAttribute(Qt::WA_TranslucentBackground);
    titleBar_->setFixedSize(width, kTitleHeight);
    titleBar_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

    backButton_ = new SvgPushButton(titleBar_);
    backButton_->setFixedSize(44, 40);
    backButton_->setImage("remoteboot/model_window_back", true);
    backButton_->move(4, 4);
    backButton_->hide();
    connect(backButton_, &SvgPushButton::btnClicked, this, &ModalBoxFrame::onBack);

    closeButton_ = new SvgPushButton(titleBar_);
    closeButton_->setFixedSize(32, 32);
    closeButton_->setImage("devicelist/add_dev_close", true);
    // Keeps 6 pixels to the right edge: in a bar 400 wide the button starts at 362.
    closeButton_->move(width - 32 - 6, 6);
    connect(closeButton_, &SvgPushButton::btnClicked, this, &ModalBoxFrame::onClose);
}

QRect ModalBoxFrame::dragArea() {
    // In frame coordinates: the title bar's strip, without the shadow around it.
    return QRect(kShadow, kShadow, width() - 2 * kShadow, kTitleHeight);
}

QPoint ModalBoxFrame::centeredPosition(int width, int height) {
    // Centres the card without its shadow, then steps back by the shadow to the frame's corner.
    // With a shadow of 20, a frame 440 wide in an area of 1000 gets (1000 - 440 + 40) / 2 - 20 =
    // 280.
    return QPoint((width - this->width() + 2 * kShadow) / 2 - kShadow,
                  (height - this->height() + 2 * kShadow) / 2 - kShadow);
}

QPixmap ModalBoxFrame::buildBackground() {
    return buildBackground(size(), Common::getDevicePixelRatio(this, true), legacyCorners_);
}

// Composes the card in device pixels from one square image: four corners are copied as they are,
// thin strips between them are stretched along the edges, and the centre is filled with a colour.
// Corners therefore keep their shape at any window size.
QPixmap ModalBoxFrame::buildBackground(const QSize &logicalSize, double r, bool legacyCorners) {
    const int c = cornerSlice(r);
    const QString path = QStringLiteral(":/OrvoGuest/resource/images/") +
                         (legacyCorners ? "uikit/common_modal_bk@4x.png" : "uikit/common_modal_round_bk@4x.png");
    const int side = static_cast<int>(r * 392);
    const QPixmap source = QPixmap(path).scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const int sw = source.width();
    const int sh = source.height();
    const int s1 = Common::scaled(1);

    // A window of 608 x 408 at ratio 2 gives a middle of 800 x 400 device pixels. Below 208 the
    // difference turns negative and is held at 0, which drops the stretched pieces.
    const int midW = qMax(0, static_cast<int>((logicalSize.width() - 208) * r));
    const int midH = qMax(0, static_cast<int>((logicalSize.height() - 208) * r));
    // The top corners are 32 pixels taller than the slice, so the side strips start 32 lower and
    // are 32 shorter; both still end at c + midH, level with the centre.
    const int sideH = qMax(0, midH - 32);
    auto stretch = [](const QPixmap &piece, int w, int h) {
        return piece.isNull() || w <= 0 || h <= 0 ? QPixmap()
                                                  : piece.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    };
    const QPixmap topLeft = source.copy(0, 0, c, c + 32);
    const QPixmap topRight = source.copy(sw - c, 0, c, c + 32);
    const QPixmap bottomLeft = source.copy(0, sh - c, c, c);
    const QPixmap bottomRight = source.copy(sw - c, sh - c, c, c);
    const QPixmap top = stretch(source.copy(c + 1, 0, s1, c), midW, c);
    const QPixmap left = stretch(source.copy(0, c + 32, c, s1), c, sideH);
    const QPixmap right = stretch(source.copy(sw - c, c + 32, c, s1), c, sideH);
    const QPixmap bottom = stretch(source.copy(c + 1, sh - c, s1, c), midW, c);

    QImage canvas(qMax(0, static_cast<int>(logicalSize.width() * r)),
                  qMax(0, static_cast<int>(logicalSize.height() * r)), QImage::Format_ARGB32_Premultiplied);
    // An empty size gives a null image, on which no painter can work.
    if (canvas.isNull()) {
        return QPixmap();
    }
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // A new QImage holds undefined pixels. Source mode overwrites them with transparency; painting
    // transparent in the usual mode would change nothing.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(canvas.rect(), Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    // Right and bottom pieces are placed from the far edges, so rounding in midW or midH cannot
    // push them off the canvas.
    const int xr = static_cast<int>(logicalSize.width() * r - c);
    const int yb = static_cast<int>(logicalSize.height() * r - c);
    auto draw = [&painter](const QRect &target, const QPixmap &piece) {
        if (!piece.isNull() && !target.isEmpty()) {
            painter.drawPixmap(target, piece);
        }
    };
    draw(QRect(0, 0, c, c + 32), topLeft);
    draw(QRect(c, 0, midW, c), top);
    draw(QRect(xr, 0, c, c + 32), topRight);
    draw(QRect(0, c + 32, c, sideH), left);
    draw(QRect(xr, c + 32, c, sideH), right);
    draw(QRect(0, yb, c, c), bottomLeft);
    draw(QRect(c, yb, midW, c), bottom);
    draw(QRect(xr, yb, c, c), bottomRight);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(248, 251, 253, 255));
    // No slice covers the centre. If the background image changes, this colour has to match it, or
    // the joins show.
    painter.drawRect(QRect(c, c, midW, midH));
    painter.end();
    QPixmap result = QPixmap::fromImage(canvas);
    // Makes the pixmap report logical size again: 1216 device pixels at ratio 2 count as 608.
    result.setDevicePixelRatio(r);
    return result;
}

void ModalBoxFrame::onBack() {
    if (content_) {
        content_->handleBack();
    }
}

void ModalBoxFrame::setBackBtnVisible(bool visible) {
    // The button exists only once setContentWidget has built the title bar.
    if (backButton_) {
        backButton_->setVisible(visible);
    }
}

void ModalBoxFrame::onEnterKeyPressed(int) {}

void ModalBoxFrame::onClose() {
    if (content_ == nullptr || !content_->needQuitConfirm()) {
        emit sigCloseWindow();
        return;
    }
    // Blocked before the question appears; onQuitQuestionBoxClose lifts it on cancel. Confirming
    // does not, since the frame is then asked to close.
    emit sigBlockMove(true);
    QString title;
    QString text;
    QString okText;
    content_->quitQuestionTexts(title, text, okText);
    QuitQuestionBox *question = createQuitQuestionBox(title, text, okText);
    question->move(kShadow, kShadow);
    // A child created under a visible parent stays hidden until it is shown explicitly.
    question->show();
}

QuitQuestionBox *ModalBoxFrame::createQuitQuestionBox(const QString &title, const QString &content,
                                                      const QString &okText) {
    auto *question = new QuitQuestionBox(title, content, okText, QRect(QPoint(kShadow, kShadow), contentSize_), this);
    question->setSquareCorners(legacyCorners_);
    // Queued: the question finishes closing itself before the frame reacts.
    connect(question, &QuitQuestionBox::sigCloseWindow, this, &ModalBoxFrame::onQuitQuestionBoxClose,
            Qt::QueuedConnection);
    connect(question, &QuitQuestionBox::sigConfirmClicked, this, &ModalBoxFrame::onConfirmQuitWindow,
            Qt::QueuedConnection);
    return question;
}

void ModalBoxFrame::onConfirmQuitWindow() {
    if (content_) {
        // The content acts first, before the host is asked to close the frame that holds it.
        content_->handleQuitConfirmed();
    }
    emit sigCloseWindow();
}

void ModalBoxFrame::onQuitQuestionBoxClose() {
    emit sigBlockMove(false);
}

void ModalBoxFrame::showMessage(MessageContentWidget *message, bool enterConfirms, int param) {
    // Runs before the null check, so passing null simply closes the open message.
    closeMessage();
    if (message == nullptr) {
        return;
    }
    auto *overlay = new GlobalMessageFrame(false, false, contentSize_, this);
    messageFrame_ = overlay;
    overlay->setRoundedCorners(true);
    if (enterConfirms) {
        overlay->setEnterKeyConfirm(true, param);
        connect(overlay, &GlobalMessageFrame::sigOkBtnClicked, this, &ModalBoxFrame::onEnterKeyPressed);
    }
    // Queued because sigWindowMoved is sent from inside moveEvent; the overlay repositions itself
    // after the move has been handled.
    connect(this, &ModalBoxFrame::sigWindowMoved, overlay, &GlobalMessageFrame::onRefreshPosition,
            Qt::QueuedConnection);
    overlay->move(kShadow, kShadow);
    overlay->setContentWidget(message, true, false);
}

void ModalBoxFrame::closeMessage() {
    if (messageFrame_) {
        messageFrame_->close();
    }
    // Cleared so that an overlay already closed is not closed again by the next call.
    messageFrame_ = nullptr;
}

void ModalBoxFrame::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // Uses the image built in setContentWidget; repainting does not compose it again.
    painter.drawPixmap(rect(), background_);
}

void ModalBoxFrame::moveEvent(QMoveEvent *event) {
    emit sigWindowMoved();
    MessageContentWidget::moveEvent(event);
}

} // namespace UiKit
