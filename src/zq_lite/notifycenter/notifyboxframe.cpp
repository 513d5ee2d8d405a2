/*
 * Wraps one notice in a frameless translucent window and animates its arrival and departure. While
 * it appears, a plain rounded rectangle grows from the bottom edge; past a set ratio the real
 * content and the nine-slice background replace it. The boxes stacked above slide by this window's
 * height in the same animation group. A close request from the content is only passed on as a
 * signal: the owner answers with animationCloseWindow(), which fades the window out, reports the
 * end and then closes and thereby deletes it.
 */
#include "zq_lite/notifycenter/notifyboxframe.h"

#include <atomic>

#include <QApplication>
#include <QCloseEvent>
#include <QEasingCurve>
#include <QGuiApplication>
#include <QPainter>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include "base/log/log.h"
#include "orvo_guest/common/help.h"
#include "orvo_guest/uikit/nine_slice.h"
#include "zq_lite/notifycenter/controlledmessagebox.h"
#include "zq_lite/notifycenter/filetransferbase.h"
#include "zq_lite/notifycenter/filetransferreceive.h"
#include "zq_lite/notifycenter/filetransfersend.h"
#include "zq_lite/notifycenter/notifycontentbase.h"

namespace NotifyCenter {

namespace {

// Shared by all frames of the process, so each window gets its own number as id, starting at 1.
std::atomic<qulonglong> g_windowCounter{0};
// Read when an animation is built, so a change applies to animations created afterwards and leaves
// running ones alone.
int g_animationMs = 500;

// Content margins inside the frame: the shadow needs 6 px left and right, 4 px
// above and 8 px below.
constexpr int kFrameMargin = 12;
// Share of the show animation taken by the growing rectangle. It reaches full height at this
// ratio, and the content is shown just beyond it.
constexpr qreal kContentShowRatio = 0.7;

// A linear animation of the frame's length, owned by `owner`, in `group`.
QPropertyAnimation *addAnimation(QAnimationGroup *group, QObject *owner, QObject *target, const QByteArray &property,
                                 const QVariant &from, const QVariant &to) {
    auto *animation = new QPropertyAnimation(target, property, owner);
    animation->setDuration(g_animationMs);
    animation->setStartValue(from);
    animation->setEndValue(to);
    animation->setEasingCurve(QEasingCurve::Linear);
    // The group takes over the animation as its child, so the animation is deleted together with
    // the group.
    group->addAnimation(animation);
    return animation;
}

// The boxes above slide by `dy` together with the frame's own animation, from
// where they were put: a position the window system has not confirmed yet
// would start the slide elsewhere (off screen, from the origin).
void addSlides(QAnimationGroup *group, QObject *owner, const QList<QPointer<NotifyBoxFrame>> &framesAbove, int dy) {
    for (const QPointer<NotifyBoxFrame> &above : framesAbove) {
        // A box further up may have been closed and deleted since the list was made; its pointer
        // is then null and it is skipped.
        if (above) {
            // Because the end position is recorded at once, a second slide can start from it
            // before the first has finished: from y 800, two slides by -192 end at 416.
            const QPoint from = above->placedPosition();
            const QPoint to(from.x(), from.y() + dy);
            addAnimation(group, owner, above.data(), "pos", from, to);
            above->setPlacedPosition(to); // where the slide leaves it
        }
    }
}

} // namespace

void NotifyBoxFrame::setAnimationDuration(int ms) {
    g_animationMs = ms;
}
int NotifyBoxFrame::animationDuration() {
    return g_animationMs;
}

NotifyBoxFrame::NotifyBoxFrame(const NotifyBoxInfo &info, QWidget *parent, WindowLayer layer)
    : QWidget(parent), layer_(layer) {
    Qt::WindowFlags flags = windowFlags() | Qt::Tool | Qt::FramelessWindowHint;
    if (layer == kStayOnTop) {
        flags |= Qt::WindowStaysOnTopHint;
    } else if (layer == kStayOnBottom) {
        flags |= Qt::WindowStaysOnBottomHint;
    }
    setWindowFlags(flags);
    // No WA_PaintOnScreen: on X11 a widget with it gets no paint engine and
    // every box would stay blank.
    setAttribute(Qt::WA_TranslucentBackground);
    // close() also deletes the frame, so anything that keeps a pointer to one across events needs
    // a QPointer.
    setAttribute(Qt::WA_DeleteOnClose);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle(QStringLiteral("KelvoraOrvo远程 精简版"));

    windowId_ = QString::number(++g_windowCounter);

    screen_ = Common::getWidgetScreen(this, true);
    // Even the primary screen can be missing, for which reason screen_ is tested again before it
    // is connected.
    if (!screen_) {
        screen_ = QGuiApplication::primaryScreen();
    }

    createContent(info);

    if (screen_) {
        connect(screen_, &QScreen::logicalDotsPerInchChanged, this, &NotifyBoxFrame::onDpiChanged);
    }
    winId(); // the native window must exist before its screen can be followed
    if (QWindow *handle = windowHandle()) {
        connect(handle, &QWindow::screenChanged, this, &NotifyBoxFrame::onScreenChanged);
    }
    connect(qApp, &QGuiApplication::screenAdded, this, &NotifyBoxFrame::onHandleScreenAdded);
    connect(qApp, &QGuiApplication::primaryScreenChanged, this, &NotifyBoxFrame::onPrimaryScreenChanged);
}

NotifyBoxFrame::~NotifyBoxFrame() = default;

void NotifyBoxFrame::createContent(const NotifyBoxInfo &info) {
    NotifyContentBase *content = nullptr;
    switch (info.notifyBoxType) {
    case kNotifyControlled: {
        auto *box = new ControlledMessageBox(info, this);
        // Passed on signal to signal, so the owner of the frame need not know the content's class.
        connect(box, &ControlledMessageBox::sigDisconnectRequested, this, &NotifyBoxFrame::sigDisconnectRequested);
        content = box;
        break;
    }
    case kNotifyFileTransfer:
        if (info.notifyBoxSubType == kSubFileTransferSend) {
            content = new FileTransferSend(info, this);
        } else if (info.notifyBoxSubType == kSubFileTransferReceive) {
            content = new FileTransferReceive(info, this);
        }
        break;
    default:
        // The drag-and-drop windows build their own frames and contents.
        break;
    }
    // A type or subtype without a content class leaves the frame empty: no size, background or
    // close connection is set up here.
    if (content) {
        setContent(content, info.notifyBoxType);
    }
}

void NotifyBoxFrame::setContent(NotifyContentBase *content, int notifyBoxType) {
    notifyBoxType_ = notifyBoxType;
    // The size is read once, so the content must have its final size by now. The send box of 364 x
    // 180 gives a window of 376 x 192.
    windowSize_ = QSize(content->width() + kFrameMargin, content->height() + kFrameMargin);
    setFixedSize(windowSize_);
    content->move(6, 4);
    connect(content, &NotifyContentBase::sigCloseWindow, this, &NotifyBoxFrame::onFrameClose);
    content_ = content;
    // Hidden explicitly, so that showing the frame does not show the content too;
    // onSizeValueChanged() or showAtPosition() does that later.
    content_->hide();
    // Composed for the window's current size, hence after setFixedSize().
    renderBackground();
    update();
}

void NotifyBoxFrame::renderBackground() {
    const double r = Common::getDevicePixelRatio(this, true);
    QPixmap source(QStringLiteral(":/OrvoGuest/resource/images/notifycenter/frame_bk@2x.png"));
    if (source.isNull()) {
        // Without the image background_ stays null and paintEvent() draws no backdrop behind the
        // content.
        LOG_WARN(LogModule::Global) << "frame background image missing";
        background_ = QPixmap();
        return;
    }
    // The composition works in device pixels, so lengths are multiplied by the pixel ratio: at 1.5
    // the source becomes 165 px square and its corners 24 px.
    const int m = static_cast<int>(r * 110);
    source = source.scaled(m, m, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    UiKit::NineSliceGeometry sliceGeometry;
    sliceGeometry.corner = static_cast<int>(r * 16);
    sliceGeometry.sampleOffset = Common::scaled(static_cast<int>(r * 50));
    sliceGeometry.sampleThickness = Common::scaled(1);
    const UiKit::NineSliceLayout layout =
        UiKit::computeNineSlice(source.size(), QSizeF(width() * r, height() * r), sliceGeometry);
    background_ = UiKit::composeNineSlice(source, layout, r, QColor(249, 249, 249, 255));
}

void NotifyBoxFrame::setSizeRatio(qreal ratio) {
    // paintEvent() turns the ratio into the height of the rectangle, so a new value needs a
    // repaint.
    sizeRatio_ = ratio;
    update();
}

void NotifyBoxFrame::placeAt(const QPoint &pos) {
    placed_ = true;
    placedPos_ = pos;
    move(pos);
}

void NotifyBoxFrame::animationShowWindow(const QPoint &pos, const QList<QPointer<NotifyBoxFrame>> &framesAbove) {
    // Transparent and in place before show(), so the window does not flash up at full opacity or
    // in another spot.
    setWindowOpacity(0);
    placeAt(pos);
    show();
    const int h = height();
    auto *group = new QParallelAnimationGroup();
    auto *ratio = addAnimation(group, this, this, "sizeRatio", 0.0, 1.0);
    connect(ratio, &QPropertyAnimation::valueChanged, this, &NotifyBoxFrame::onSizeValueChanged);
    addAnimation(group, this, this, "windowOpacity", 0.0, 1.0);
    // Negative is upwards: the boxes above make room by exactly the height of this window.
    addSlides(group, this, framesAbove, -h);
    // Queued, so the receivers of the finished signal run from the event loop and not inside the
    // group's own stop code.
    connect(group, &QParallelAnimationGroup::finished, this, &NotifyBoxFrame::onShowAnimationFinished,
            Qt::QueuedConnection);
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

bool NotifyBoxFrame::animationCloseWindow(const QList<QPointer<NotifyBoxFrame>> &framesAbove) {
    LOG_INFO(LogModule::Global) << "NotifyBoxFrame::animationCloseWindow";
    // A second close must not start another group, because the boxes above would then move down by
    // this height twice. False tells the caller that nothing was started.
    if (closing_) {
        return false;
    }
    closing_ = true;
    const int h = height();
    auto *group = new QParallelAnimationGroup();
    addAnimation(group, this, this, "windowOpacity", 1.0, 0.0);
    addSlides(group, this, framesAbove, h);
    LOG_INFO(LogModule::Global) << "NotifyBoxFrame::animationCloseWindow, groupAnimation start";
    connect(group, &QParallelAnimationGroup::finished, this, &NotifyBoxFrame::onCloseAnimationFinished,
            Qt::QueuedConnection);
    group->start(QAbstractAnimation::DeleteWhenStopped);
    return true;
}

void NotifyBoxFrame::forceCloseWindow() {
    LOG_INFO(LogModule::Global) << "NotifyBoxFrame::forceCloseWindow";
    // Skips the fade: no sigCloseAnimationFinished is emitted and the boxes above are not moved.
    close();
}

void NotifyBoxFrame::showAtPosition(const QPoint &pos) {
    placeAt(pos);
    setWindowOpacity(1.0);
    show();
    // No ratio animation runs on this path, so the flag is set by hand; otherwise paintEvent()
    // would keep drawing the rectangle.
    contentShown_ = true;
    if (content_) {
        content_->show();
    }
}

bool NotifyBoxFrame::isSameNotify(const NotifyBoxInfo &info) {
    return info.notifyBoxType == notifyBoxType_ && content_ && content_->isSameNotify(info);
}

void NotifyBoxFrame::updateNotifyInfo(const NotifyBoxInfo &info) {
    if (content_) {
        content_->updateNotifyInfo(info);
    }
}

bool NotifyBoxFrame::canMergeNotify(const NotifyBoxInfo &info) {
    auto *transfer = qobject_cast<FileTransferBase *>(content_);
    return notifyBoxType_ == kNotifyFileTransfer && transfer && transfer->canMerge(info);
}

bool NotifyBoxFrame::mergeNotify(const NotifyBoxInfo &info) {
    // The cast gives null for content that does not count files. Whether the notice belongs to
    // this box is not checked again, so canMergeNotify() has to be asked first.
    auto *transfer = qobject_cast<FileTransferBase *>(content_);
    if (!transfer) {
        return false;
    }
    transfer->addNotifyInfo(info);
    return true;
}

void NotifyBoxFrame::onFrameClose() {
    // The content can ask more than once, for instance by repeated clicks during the fade; only
    // the first request is passed on. This flag is separate from closing_, which marks a fade that
    // has started.
    if (closeRequested_) {
        return;
    }
    closeRequested_ = true;
    emit sigCloseWindow();
}

void NotifyBoxFrame::refreshForScreen(const char *reason) {
    LOG_INFO(LogModule::Global) << reason;
    renderBackground();
    reapplySizeLater();
}

void NotifyBoxFrame::onDpiChanged(qreal) {
    refreshForScreen("screen dpi changed");
}

void NotifyBoxFrame::onHandleScreenAdded(QScreen *) {
    refreshForScreen("screen added");
}

void NotifyBoxFrame::onPrimaryScreenChanged(QScreen *) {
    refreshForScreen("primary screen changed");
}

void NotifyBoxFrame::onScreenChanged(QScreen *screen) {
    LOG_INFO(LogModule::Global) << "screen changed";
    if (screen_) {
        // The connection moves along with the window, otherwise a scale change of the screen it
        // left would still trigger refreshes.
        disconnect(screen_, &QScreen::logicalDotsPerInchChanged, this, &NotifyBoxFrame::onDpiChanged);
    }
    screen_ = screen;
    if (screen_) {
        connect(screen_, &QScreen::logicalDotsPerInchChanged, this, &NotifyBoxFrame::onDpiChanged);
    }
    renderBackground();
    update();
}

void NotifyBoxFrame::reapplySizeLater() {
    // A one-pixel nudge and back makes the window system lay the window out
    // again at the new scale.
    setFixedSize(windowSize_ + QSize(1, 1));
    QPointer<NotifyBoxFrame> self(this);
    // Runs in a later pass of the event loop, by which time the frame may be gone; the QPointer
    // catches that.
    QTimer::singleShot(0, [self]() {
        if (self) {
            self->setFixedSize(self->windowSize_);
            self->update();
        }
    });
}

void NotifyBoxFrame::onSizeValueChanged(const QVariant &) {
    // The animation writes the property before it emits valueChanged, so sizeRatio_ is already
    // current. contentShown_ makes the switch happen once.
    if (sizeRatio_ > kContentShowRatio && !contentShown_) {
        contentShown_ = true;
        if (content_) {
            content_->show();
        }
    }
}

void NotifyBoxFrame::onShowAnimationFinished() {
    emit sigShowAnimationFinished();
}

void NotifyBoxFrame::onCloseAnimationFinished() {
    LOG_INFO(LogModule::Global) << "NotifyBoxFrame::onCloseAnimationFinished";
    // Emitted before close(), so receivers can still use the frame.
    emit sigCloseAnimationFinished();
    close();
}

void NotifyBoxFrame::processWindowLayer() {
    if (layer_ != kStayOnBottom) {
        return;
    }
    // Changing the flags of a visible window hides it, which is why show() follows. layer_ becomes
    // kNormal so that later clicks skip all this.
    setWindowFlags(windowFlags() & ~Qt::WindowStaysOnBottomHint);
    layer_ = kNormal;
    show();
    raise();
    activateWindow();
    LOG_INFO(LogModule::Global) << "NotifyBoxFrame switched from StayOnBottom to kNormal";
}

void NotifyBoxFrame::mousePressEvent(QMouseEvent *event) {
    processWindowLayer();
    QWidget::mousePressEvent(event);
}

void NotifyBoxFrame::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    if (!contentShown_) {
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(QColor(0, 0, 0, 15));
        painter.setBrush(QColor(249, 249, 249, 255));
        // For a 192 px window at ratio 0.35 this is 180 * 0.35 / 0.7 = 90. The rectangle then runs
        // from y 98 to 188; its lower edge stays put and the upper one rises to 8 at ratio 0.7.
        const qreal h = (height() - kFrameMargin) * sizeRatio_ * (1.0 / kContentShowRatio);
        painter.drawRoundedRect(QRectF(6, height() - h - 4, width() - kFrameMargin, h), 8, 8, Qt::AbsoluteSize);
        return;
    }
    if (!background_.isNull()) {
        painter.drawPixmap(0, 0, background_);
    }
}

void NotifyBoxFrame::closeEvent(QCloseEvent *event) {
    event->accept();
}

void NotifyBoxFrame::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
}

} // namespace NotifyCenter
