/*
 * Runs a frameless window's frame behaviour from Qt events. A press or double-click goes through
 * hitTestAt(), which collects the window's state into a HitTestInput, lets the pure hitTest() pick
 * a code and notes which caption button is hovered. The code then starts a system drag or, failing
 * that, a manual one that lives in dragCode_ from press to release. Screen, DPI and session
 * signals lead to refreshSize(), which nudges the size to force a new layout. The host keeps a
 * style word and a session registration for the window under an id made from its address.
 */
#include "orvo_guest/uikit/basic_window/BasicMainWindow.h"

#include <cmath>

#include <QApplication>
#include <QDesktopWidget>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include "base/log/log.h"
#include "orvo_guest/common/help.h"
#include "platform/system_info.h"
#include "platform/window_host.h"

namespace win = platform::window;

namespace {
constexpr int kScMaximize = 0xF030;
// The bits setNativeFrameStyle() switches as one group; the rest of the style word is preserved.
constexpr uint32_t kFrameStyleBits = win::WS_CAPTION | win::WS_THICKFRAME | win::WS_MAXIMIZEBOX;
// The title strip kept inside the work area when no title bar is set.
constexpr int kDefaultTitleStrip = 40;
} // namespace

// Callers must initialise the three values, since each early return leaves them untouched. Both
// callers here pass zeros, so an unknown version counts as older than 10.
void getNtVersionNumbers(uint32_t &major, uint32_t &minor, uint32_t &build) {
    if (!platform::isHostFunctionAvailable("RtlGetNtVersionNumbers")) {
        return;
    }
    const std::optional<platform::OsVersion> version = platform::rtlGetVersion();
    if (!version) {
        return;
    }
    major = version->major;
    minor = version->minor;
    // Just the low 16 bits are the build number: 0xF00055F0 would give 0x55F0, which is 22000.
    build = version->build & 0xFFFF;
}

double screenDevicePixelRatio(const QWidget *widget) {
    // screenNumber() gives -1 for a widget on no screen; that case and a null widget both fall
    // back to the first screen. With no screens at all the ratio is 1.0.
    int number = widget ? QApplication::desktop()->screenNumber(widget) : 0;
    const QList<QScreen *> screens = QGuiApplication::screens();
    if (number < 0) {
        number = 0;
    }
    return number < screens.size() ? screens[number]->devicePixelRatio() : 1.0;
}

// ---------------------------------------------------------------------------
// BasicWindowToolButton

void BasicWindowToolButton::setButton(QWidget *button) {
    button_ = button;
    // Records that setButton() was called, not that a button still exists: button_ turns null when
    // the widget dies, which is why send() and sendHover() test it.
    bound_ = true;
}

void BasicWindowToolButton::send(QEvent::Type type, const QPoint &pos) {
    if (!button_) {
        return;
    }
    QMouseEvent event(type, pos, button_->mapToGlobal(pos), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    // sendEvent() delivers before it returns, so the event can live on the stack. It also means
    // the button's handlers run inside this call.
    QCoreApplication::sendEvent(button_, &event);
}

void BasicWindowToolButton::sendHover(bool on) {
    if (!button_) {
        return;
    }
    QEvent event(on ? QEvent::Enter : QEvent::Leave);
    QCoreApplication::sendEvent(button_, &event);
    button_->update();
}

// Delivers the hover state found by the previous hit test, then clears it for the coming one. If
// test 1 finds the button and tests 2 and 3 do not, Enter goes out at the start of test 2 and
// Leave at the start of test 3. Comparing with hoverDelivered_ keeps an unchanged state from being
// sent twice.
void BasicWindowToolButton::updateHoverState() {
    if (!bound_) {
        return;
    }
    if (skipNextHoverUpdate_) {
        skipNextHoverUpdate_ = false;
        return;
    }
    if (hovered_ != hoverDelivered_) {
        hoverDelivered_ = hovered_;
        sendHover(hovered_);
    }
    hovered_ = false;
}

bool BasicWindowToolButton::onNcButtonDown(long *result) {
    if (result) {
        *result = 0;
    }
    if (!bound_) {
        return false;
    }
    pressed_ = true;
    // (0, 0) is the button's own top-left corner, a point inside it that stands in for the cursor.
    send(QEvent::MouseButtonPress, QPoint(0, 0));
    return true;
}

bool BasicWindowToolButton::onNcButtonUp(long *result, bool nonClientUp) {
    if (result) {
        *result = 0;
    }
    // A release counts only after onNcButtonDown() recorded a press; otherwise the caller is told
    // to handle it itself.
    if (!bound_ || !pressed_) {
        return false;
    }
    // Read before any event goes out, because the button's handlers run synchronously.
    const bool h = hovered_;
    pressed_ = false;
    // With the cursor on the button the release lands inside it, at (0, 0), and a Qt button
    // reports a click; at (-1, -1) it comes up without one.
    if (nonClientUp) {
        // Released outside the button: the button sees a release outside itself.
        send(QEvent::MouseButtonRelease, h ? QPoint(0, 0) : QPoint(-1, -1));
        hoverDelivered_ = false;
        // Leave is sent right here, so the next updateHoverState() is skipped once rather than
        // delivering a state of its own.
        skipNextHoverUpdate_ = true;
        hovered_ = false;
        sendHover(false);
        return true;
    }
    if (h) {
        send(QEvent::MouseButtonPress, QPoint(0, 0));
        send(QEvent::MouseButtonRelease, QPoint(0, 0));
    }
    return false;
}

// ---------------------------------------------------------------------------
// Pure decisions

BasicMainWindow::HitTestResult BasicMainWindow::hitTest(const HitTestInput &in) {
    // The order of the tests is the rule: full screen first, then the resize border, then the
    // title strip. A result with consumed false leaves the point to Qt's normal handling.
    if ((in.fixed && in.hitTestDisabled) || in.fullScreen) {
        return {HTCLIENT, true};
    }
    const int x = in.physical.x(), y = in.physical.y();
    const int w = in.physicalSize.width(), h = in.physicalSize.height(), b = in.frame;
    if (!in.fixed && !in.hitTestDisabled) {
        // Corners come before edges, because a corner point also satisfies an edge test. In an 800
        // x 600 window with a border of 8, (3, 5) is HTTOPLEFT, (3, 300) is HTLEFT and (793, 300)
        // is HTRIGHT, while x = 792 is still inside.
        if (x < b && y < b) {
            return {HTTOPLEFT, true};
        }
        if (x > w - b && y > h - b) {
            return {HTBOTTOMRIGHT, true};
        }
        if (x > w - b && y < b) {
            return {HTTOPRIGHT, true};
        }
        if (x < b && y > h - b) {
            return {HTBOTTOMLEFT, true};
        }
        if (y < b) {
            return {HTTOP, true};
        }
        if (y > h - b) {
            return {HTBOTTOM, true};
        }
        if (x < b) {
            return {HTLEFT, true};
        }
        if (x > w - b) {
            return {HTRIGHT, true};
        }
    }
    if ((!in.hasTitleBar && in.titleBarHeight == 0) || in.hitTestDisabled) {
        return {HTNOWHERE, false};
    }
    QPoint p = in.logical;
    // gatherHitInput() applies the same shift before it looks up the child. The two must stay
    // equal, or the strip test and the child would refer to different points.
    if (in.maximized) {
        p.ry() -= 4;
    }
    // A second resize band in logical pixels, which matters when the border above is thinner than
    // 3. At ratio 1 with a border of 2, y = 2 passes the first test but still becomes HTTOP here.
    if (!in.fixed && !in.maximized && p.y() < 3) {
        if (p.x() < 3) {
            return {HTTOPLEFT, true};
        }
        if (p.x() > in.logicalWidth - 3) {
            return {HTTOPRIGHT, true};
        }
        return {HTTOP, true};
    }
    // Without a title bar widget the strip spans the window's width. A height of 40 covers y from
    // 0 to 39.
    const QRect strip =
        in.hasTitleBar ? QRect(QPoint(0, 0), in.titleBarSize) : QRect(0, 0, in.logicalWidth, in.titleBarHeight);
    if (!strip.contains(p)) {
        return in.fixed ? HitTestResult{HTCLIENT, true} : HitTestResult{HTNOWHERE, false};
    }
    // Empty space and registered caption widgets drag the window. Any other child answers
    // HTNOWHERE, so a press on it starts no move.
    switch (in.child) {
    case HitTestInput::NoChild:
    case HitTestInput::CaptionChild:
        return {HTCAPTION, true};
    case HitTestInput::MinButton:
        return in.hasTitleBar ? HitTestResult{HTMINBUTTON, true} : HitTestResult{HTNOWHERE, false};
    case HitTestInput::MaxButton:
        return in.hasTitleBar ? HitTestResult{HTMAXBUTTON, true} : HitTestResult{HTNOWHERE, false};
    case HitTestInput::CloseButton:
        return in.hasTitleBar ? HitTestResult{HTCLOSE, true} : HitTestResult{HTNOWHERE, false};
    default:
        return {HTNOWHERE, false};
    }
}

bool BasicMainWindow::clampDragRect(QRect &rect, int workAreaBottom, int titleStrip) {
    // With a work area bottom of 1040 and a strip of 40, a top of 1010 is raised to 1000. A top of
    // exactly 1000 also returns true, though the rectangle stays as it is.
    if (rect.top() + titleStrip < workAreaBottom) {
        return false;
    }
    rect.moveTop(workAreaBottom - titleStrip);
    return true;
}

// ---------------------------------------------------------------------------
// Window

BasicMainWindow::BasicMainWindow(QWidget *parent) : QWidget(parent) {
    // Created without a QObject parent, so the destructor has to delete them.
    minButton_ = new BasicWindowToolButton();
    maxButton_ = new BasicWindowToolButton();
    closeButton_ = new BasicWindowToolButton();
    setWindowFlags(windowFlags() | Qt::Window | Qt::FramelessWindowHint | Qt::WindowMinimizeButtonHint);
    // These two attributes belong to the whole application, not to this window.
    QApplication::setAttribute(Qt::AA_DontCreateNativeWidgetSiblings, true);
    QApplication::setAttribute(Qt::AA_NativeWindows, false);
    setMouseTracking(true);

    uint32_t major = 0, minor = 0, build = 0;
    getNtVersionNumbers(major, minor, build);
    setNativeFrameStyle(major >= 10);

    connectDpiScreen(Common::getWidgetScreen(this, false));
    if (QWindow *handle = windowHandle()) {
        connect(handle, &QWindow::screenChanged, this, &BasicMainWindow::onScreenChanged);
    }
    connect(qApp, &QGuiApplication::screenAdded, this, &BasicMainWindow::onHandleScreenAdded);
    connect(qApp, &QGuiApplication::primaryScreenChanged, this, &BasicMainWindow::onPrimaryScreenChanged);

    // The callback holds a QPointer, so a notification that arrives after the window is gone does
    // nothing. The result is kept so that the destructor unregisters only what was registered.
    sessionRegistered_ = win::windowHost().registerSessionNotification(
        hostWindowId(), [self = QPointer<BasicMainWindow>(this)](uint32_t change) {
            if (self) {
                self->onSessionChange(change);
            }
        });
    if (sessionRegistered_) {
        LOG_INFO(LogModule::Global) << "register session notification success";
    } else {
        LOG_ERROR(LogModule::Global) << "register session notification failed";
    }
    // Keeps the compositor's shadow where there is one; this host has none.
    win::windowHost().extendFrameIntoClientArea(hostWindowId(), 1, 1, 1, 1);
}

BasicMainWindow::~BasicMainWindow() {
    // The title bar is a child: QWidget deletes it after this destructor, and
    // its destroyed signal must not reach a slot of a half-destroyed window.
    if (titleBar_) {
        disconnect(titleBar_, &QObject::destroyed, this, &BasicMainWindow::onTitleBarDestroyed);
    }
    if (sessionRegistered_) {
        win::windowHost().unregisterSessionNotification(hostWindowId());
    }
    delete minButton_;
    delete maxButton_;
    delete closeButton_;
}

uint64_t BasicMainWindow::hostWindowId() const {
    // Unique among living windows and constant for this one's lifetime. A later window may get the
    // same address, so the registration must end with this object.
    return static_cast<uint64_t>(reinterpret_cast<quintptr>(this));
}

void BasicMainWindow::connectDpiScreen(QScreen *screen) {
    // Just one screen is followed at a time; without the disconnect, a change on the former screen
    // would still trigger onDpiChanged(). A null screen leaves nothing connected.
    if (dpiConnection_) {
        disconnect(dpiConnection_);
    }
    dpiScreen_ = screen;
    if (screen) {
        dpiConnection_ = connect(screen, &QScreen::logicalDotsPerInchChanged, this, &BasicMainWindow::onDpiChanged);
    }
}

void BasicMainWindow::setTitleBar(QWidget *titleBar) {
    titleBar_ = titleBar;
    if (titleBar) {
        connect(titleBar, &QObject::destroyed, this, &BasicMainWindow::onTitleBarDestroyed);
    }
}

void BasicMainWindow::setFixedWindowSize(const QSize &size) {
    // Nothing in this class resets the flag. It turns off edge resizing and maximising, and makes
    // refreshSize() return to the stored size.
    isFixedSize_ = true;
    storedFixedSize_ = size;
    QWidget::setFixedSize(size);
}

void BasicMainWindow::setCaptionWidget(QObject *object) {
    auto *widget = qobject_cast<QWidget *>(object);
    if (!widget || captionWidgets_.contains(widget)) {
        return;
    }
    captionWidgets_ << widget;
    // childAt() reports the deepest widget, so the descendants have to be listed too. Only those
    // present now are added; children created later need their own call.
    for (QWidget *child : widget->findChildren<QWidget *>()) {
        if (!captionWidgets_.contains(child)) {
            captionWidgets_ << child;
        }
    }
}

void BasicMainWindow::removeCaptionWidget(QObject *object) {
    auto *widget = qobject_cast<QWidget *>(object);
    if (!widget) {
        return;
    }
    captionWidgets_.removeOne(widget);
    // Works on the descendants the widget has now, so remove it before moving children elsewhere,
    // or they stay listed.
    for (QWidget *child : widget->findChildren<QWidget *>()) {
        captionWidgets_.removeOne(child);
    }
}

void BasicMainWindow::setMinButton(QWidget *button) {
    minButton_->setButton(button);
}

void BasicMainWindow::setMaxButton(QWidget *button) {
    maxButton_->setButton(button);
}

void BasicMainWindow::setCloseButton(QWidget *button) {
    closeButton_->setButton(button);
}

void BasicMainWindow::setNativeFrameStyle(bool on) {
    // setWindowFlags() hides the widget, so the visibility has to be read before it and restored
    // at the end.
    const bool visible = isVisible();
    nativeFrameStyle_ = on;
    uint32_t style = win::windowHost().getStyle(hostWindowId());
    if (on) {
        setWindowFlags(windowFlags() | Qt::WindowMaximizeButtonHint);
        style |= kFrameStyleBits;
    } else {
        setWindowFlags(windowFlags() & ~Qt::WindowMaximizeButtonHint);
        style &= ~kFrameStyleBits;
    }
    win::windowHost().setStyle(hostWindowId(), style);
    setVisible(visible);
}

void BasicMainWindow::refreshSize() {
    if (isFixedSize_) {
        LOG_INFO(LogModule::Global) << "refreshSize: " << storedFixedSize_.width() << ", " << storedFixedSize_.height();
        // A 680 x 480 window becomes 681 x 481 and returns to 680 x 480 on a later turn of the
        // event loop. The timer reads storedFixedSize_ when it fires, so a size set in between
        // wins, and it is dropped if the window is destroyed first.
        QWidget::setFixedSize(storedFixedSize_ + QSize(1, 1));
        QTimer::singleShot(0, this, [this] {
            QWidget::setFixedSize(storedFixedSize_);
            update();
        });
        return;
    }
    const QSize s = size();
    LOG_INFO(LogModule::Global) << "Width: " << s.width() << ", height: " << s.height();
    resize(s + QSize(1, 1));
    resize(s);
}

void BasicMainWindow::onSessionChange(uint32_t change) {
    // Minimised, maximised and full-screen windows are left out, because refreshSize() would
    // resize them out of their state's geometry.
    if (change == win::WTS_SESSION_UNLOCK &&
        !(windowState() & (Qt::WindowMinimized | Qt::WindowFullScreen | Qt::WindowMaximized))) {
        refreshSize();
    }
}

bool BasicMainWindow::handleSystemCommand(int command) {
    // Windows uses the low four bits of a system command itself, so they are masked off: 0xF032
    // counts as 0xF030. Commands to a window that is not fixed are passed over.
    return isFixedSize_ && (command & 0xFFF0) == kScMaximize;
}

void BasicMainWindow::toggleMaximized() {
    if (isFixedSize_) {
        return;
    }
    if (windowState() & Qt::WindowMaximized) {
        setWindowState(windowState() & ~Qt::WindowMaximized);
        // Invalid until the first maximise through this method; Qt's own restore then decides the
        // geometry.
        if (normalGeometry_.isValid()) {
            setGeometry(normalGeometry_);
        }
        return;
    }
    // Must be saved before the state changes, as geometry() may describe the maximised window
    // afterwards.
    normalGeometry_ = geometry();
    QScreen *screen = Common::getWidgetScreen(this, true);
    setWindowState(windowState() | Qt::WindowMaximized);
    // A frameless window gets the work area, not the whole monitor: the task bar stays visible.
    if (screen) {
        setGeometry(screen->availableGeometry());
    }
}

// QWidget's slot of this name is not virtual, so a call through a QWidget pointer bypasses the
// margin reset.
void BasicMainWindow::showFullScreen() {
    if (windowState() & Qt::WindowMaximized) {
        QWidget::setContentsMargins(0, 0, 0, 0);
    }
    QWidget::showFullScreen();
}

void BasicMainWindow::onHandleScreenAdded(QScreen *) {
    refreshSize();
}

void BasicMainWindow::onPrimaryScreenChanged(QScreen *) {
    refreshSize();
    if (windowState() & Qt::WindowMinimized) {
        show();
        hide();
    }
}

void BasicMainWindow::onTitleBarDestroyed() {
    // titleBar_ is already null when its own bar emits destroyed, hence the second test. A bar
    // that was replaced earlier is a different sender and leaves its successor in place.
    if (sender() == titleBar_ || !titleBar_) {
        titleBar_ = nullptr;
    }
}

void BasicMainWindow::onScreenChanged(QScreen *screen) {
    LOG_INFO(LogModule::Global) << "screen changed";
    connectDpiScreen(screen);
    // Writing the style word with the frame bits cleared and then back makes the host recompute the frame.
    const uint32_t saved = win::windowHost().getStyle(hostWindowId());
    win::windowHost().setStyle(hostWindowId(), saved & ~(win::WS_CAPTION | win::WS_THICKFRAME));
    // A saved word of 0 needs no second write, since the first one already left it at 0.
    if (saved != 0) {
        win::windowHost().setStyle(hostWindowId(), saved);
    }
    afterScreenChanged();
}

void BasicMainWindow::onDpiChanged() {
    LOG_INFO(LogModule::Global) << "screen dpi changed";
    refreshSize();
    // For a fixed window this hook runs while the size is still one pixel larger, because
    // refreshSize() sets it back later.
    afterDpiChanged();
}

void BasicMainWindow::onExitSizeMove(const QSize &) {}

void BasicMainWindow::paintEvent(QPaintEvent *e) {
    const uint32_t colour = win::windowHost().sysColor(win::COLOR_WINDOWFRAME);
    QPainter painter(this);
    // The colour word holds red in its lowest byte: 0x00102030 gives red 0x30, green 0x20 and blue
    // 0x10. An inactive window draws the line at about half opacity.
    painter.setPen(QColor(colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF, isActiveWindow() ? 255 : 128));
    painter.drawLine(0, 0, width(), 0);
    // Ended before the base class runs, as a widget takes one active painter at a time.
    painter.end();
    QWidget::paintEvent(e);
}

void BasicMainWindow::showEvent(QShowEvent *e) {
    QWidget::showEvent(e);
}

void BasicMainWindow::changeEvent(QEvent *e) {
    // A fixed window never maximises, whoever asks.
    if (e->type() == QEvent::WindowStateChange && isFixedSize_ && (windowState() & Qt::WindowMaximized)) {
        // Deferred to the event loop so that the state is not changed again inside the handling of
        // its own change.
        QTimer::singleShot(0, this, [this] { setWindowState(windowState() & ~Qt::WindowMaximized); });
    }
    QWidget::changeEvent(e);
}

BasicMainWindow::HitTestInput BasicMainWindow::gatherHitInput(const QPoint &windowPos) {
    const double dpr = screenDevicePixelRatio(this);
    HitTestInput in;
    // Qt positions are logical, the border test works in device pixels. At a ratio of 1.5, (10, 5)
    // becomes (15, 7), with the fraction cut off.
    in.physical = QPoint(static_cast<int>(windowPos.x() * dpr), static_cast<int>(windowPos.y() * dpr));
    in.physicalSize = QSize(static_cast<int>(width() * dpr), static_cast<int>(height() * dpr));
    in.frame = static_cast<int>(win::windowHost().systemMetric(win::SM_CXFRAME) * dpr);
    in.logical = windowPos;
    in.logicalWidth = width();
    in.fixed = isFixedSize_;
    in.hitTestDisabled = isNonClientHitTestDisabled();
    in.fullScreen = windowState() & Qt::WindowFullScreen;
    in.maximized = windowState() & Qt::WindowMaximized;
    in.hasTitleBar = titleBar_ != nullptr;
    in.titleBarHeight = titleBarHeight_;
    QPoint p = windowPos;
    if (in.maximized) {
        p.ry() -= 4;
    }
    QWidget *child = nullptr;
    if (titleBar_) {
        in.titleBarSize = titleBar_->size();
        // The point is passed on without mapping, which holds only while the title bar sits at the
        // window's top-left corner.
        child = titleBar_->childAt(p);
    } else {
        child = childAt(p);
    }
    // The caption list is checked before the buttons. Since setCaptionWidget() also lists
    // descendants, a button inside a caption widget drags the window unless removeCaptionWidget()
    // takes it out again.
    if (!child) {
        in.child = HitTestInput::NoChild;
    } else if (captionWidgets_.contains(child)) {
        in.child = HitTestInput::CaptionChild;
    } else if (minButton_->isBound() && child == minButton_->button()) {
        in.child = HitTestInput::MinButton;
    } else if (maxButton_->isBound() && child == maxButton_->button()) {
        in.child = HitTestInput::MaxButton;
    } else if (closeButton_->isBound() && child == closeButton_->button()) {
        in.child = HitTestInput::CloseButton;
    } else {
        in.child = HitTestInput::OtherChild;
    }
    return in;
}

BasicMainWindow::HitTestResult BasicMainWindow::hitTestAt(const QPoint &windowPos) {
    // Has to run before the new result is noted, because it clears the hover flags. Each call thus
    // advances the hover state; this is not a plain query.
    minButton_->updateHoverState();
    maxButton_->updateHoverState();
    closeButton_->updateHoverState();
    const HitTestInput in = gatherHitInput(windowPos);
    const HitTestResult result = hitTest(in);
    if (result.code == HTMINBUTTON) {
        minButton_->setHovered(true);
    } else if (result.code == HTMAXBUTTON) {
        maxButton_->setHovered(true);
    } else if (result.code == HTCLOSE) {
        closeButton_->setHovered(true);
    }
    return result;
}

Qt::Edges BasicMainWindow::edgesOf(int code) const {
    switch (code) {
    case HTLEFT:
        return Qt::LeftEdge;
    case HTRIGHT:
        return Qt::RightEdge;
    case HTTOP:
        return Qt::TopEdge;
    case HTBOTTOM:
        return Qt::BottomEdge;
    case HTTOPLEFT:
        return Qt::TopEdge | Qt::LeftEdge;
    case HTTOPRIGHT:
        return Qt::TopEdge | Qt::RightEdge;
    case HTBOTTOMLEFT:
        return Qt::BottomEdge | Qt::LeftEdge;
    case HTBOTTOMRIGHT:
        return Qt::BottomEdge | Qt::RightEdge;
    default:
        // The empty set tells mousePressEvent() that the code is no resize edge.
        return {};
    }
}

void BasicMainWindow::mousePressEvent(QMouseEvent *e) {
    if (e->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(e);
        return;
    }
    const HitTestResult hit = hitTestAt(e->pos());
    const Qt::Edges edges = edgesOf(hit.code);
    if (hit.code != HTCAPTION && !edges) {
        QWidget::mousePressEvent(e);
        return;
    }
    QWindow *handle = windowHandle();
    const bool systemDrag =
        handle && (hit.code == HTCAPTION ? handle->startSystemMove() : handle->startSystemResize(edges));
    // When the window manager takes the drag, dragCode_ stays HTNOWHERE, so the release handler
    // does not call onExitSizeMove() for it.
    if (!systemDrag) {
        dragCode_ = hit.code;
        dragStartGlobal_ = e->globalPos();
        dragStartGeometry_ = geometry();
    }
    e->accept();
}

void BasicMainWindow::applyManualDrag(const QPoint &globalPos) {
    // Measured from the press, not from the last move, so rounding does not add up and a skipped
    // step is made good by the next one.
    const QPoint delta = globalPos - dragStartGlobal_;
    QRect g = dragStartGeometry_;
    if (dragCode_ == HTCAPTION) {
        g.moveTopLeft(g.topLeft() + delta);
        // The title strip can never be dragged below the bottom of the work area.
        const double dpr = screenDevicePixelRatio(this);
        QScreen *screen = Common::getWidgetScreen(this, true);
        if (screen) {
            const QRect area = screen->availableGeometry();
            const int strip = titleBar_ ? titleBar_->height() : kDefaultTitleStrip;
            QRect physical(static_cast<int>(g.x() * dpr), static_cast<int>(g.y() * dpr),
                           static_cast<int>(g.width() * dpr), static_cast<int>(g.height() * dpr));
            // The bottom is y plus height because QRect::bottom() is one less. At ratio 1.5, a
            // bottom of 1040 and a strip of 40 become 1560 and 60; a window at y = 1020 (1530) is
            // raised to 1500 and so to y = 1000.
            if (clampDragRect(physical, static_cast<int>((area.y() + area.height()) * dpr),
                              static_cast<int>(strip * dpr))) {
                g.moveTop(static_cast<int>(physical.y() / dpr));
            }
        }
        move(g.topLeft());
        return;
    }
    // A corner code carries two edges, so two of these steps apply. Each moves its own side and
    // leaves the opposite one where it was.
    const Qt::Edges edges = edgesOf(dragCode_);
    if (edges & Qt::LeftEdge) {
        g.setLeft(g.left() + delta.x());
    }
    if (edges & Qt::RightEdge) {
        g.setRight(g.right() + delta.x());
    }
    if (edges & Qt::TopEdge) {
        g.setTop(g.top() + delta.y());
    }
    if (edges & Qt::BottomEdge) {
        g.setBottom(g.bottom() + delta.y());
    }
    // A step below the minimum is dropped whole: from a width of 400 with a minimum of 300,
    // pulling the left edge 120 inwards gives 280 and changes nothing. Otherwise Qt would enforce
    // the minimum from the new left edge and push the window sideways.
    if (g.width() >= minimumWidth() && g.height() >= minimumHeight()) {
        setGeometry(g);
    }
}

void BasicMainWindow::mouseMoveEvent(QMouseEvent *e) {
    // The button must still be down too, so a drag whose release never arrived does not follow the
    // bare cursor.
    if (dragCode_ != HTNOWHERE && (e->buttons() & Qt::LeftButton)) {
        applyManualDrag(e->globalPos());
        e->accept();
        return;
    }
    QWidget::mouseMoveEvent(e);
}

void BasicMainWindow::mouseReleaseEvent(QMouseEvent *e) {
    // Ends a press that began on a caption button; buttons without a recorded press ignore the
    // call.
    minButton_->onNcButtonUp(nullptr, false);
    maxButton_->onNcButtonUp(nullptr, false);
    closeButton_->onNcButtonUp(nullptr, false);
    if (dragCode_ != HTNOWHERE && e->button() == Qt::LeftButton) {
        // Cleared before the hook runs, so an override of onExitSizeMove() already finds the drag
        // finished.
        dragCode_ = HTNOWHERE;
        LOG_INFO(LogModule::Global) << "WM_EXITSIZEMOVE";
        onExitSizeMove(size());
        e->accept();
        return;
    }
    QWidget::mouseReleaseEvent(e);
}

void BasicMainWindow::mouseDoubleClickEvent(QMouseEvent *e) {
    if (e->button() == Qt::LeftButton && hitTestAt(e->pos()).code == HTCAPTION) {
        // Does nothing for a fixed window, but the event is accepted all the same.
        toggleMaximized();
        e->accept();
        return;
    }
    QWidget::mouseDoubleClickEvent(e);
}

// ---------------------------------------------------------------------------
// BasicModelWinBackWidget

BasicModelWinBackWidget::BasicModelWinBackWidget(const QRect &panelRect, QWidget *parent)
    : QWidget(parent), panelRect_(panelRect) {}

int BasicModelWinBackWidget::cornerRadius() {
    uint32_t major = 0, minor = 0, build = 0;
    getNtVersionNumbers(major, minor, build);
    // The build number decides within 10.0: 21999 gives 0 and 22000 gives 8. An unavailable
    // version stays at zeros and gives square corners.
    return major == 10 && minor == 0 && build >= 22000 ? 8 : 0;
}

void BasicModelWinBackWidget::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    const int radius = cornerRadius();
    // An empty panel rectangle means the whole widget. AbsoluteSize makes the radius count in
    // pixels rather than as a percentage of the rectangle.
    painter.drawRoundedRect(panelRect_.isEmpty() ? rect() : panelRect_, radius, radius, Qt::AbsoluteSize);
}
