#pragma once

// The base of the program's top-level windows: a frameless window that still
// moves by its caption, resizes from its edges, maximises into the work area
// and follows DPI, screen and session changes.
//
//   class MainWindow : public BasicMainWindow { ... };
//   window->setFixedWindowSize(QSize(680, 480));
//   window->setTitleBar(titleBar);
//
// No host window messages reach this program, so the decisions a native frame
// would make come from Qt mouse events: hitTest() is a pure function over what
// the cursor is on, a caption press starts a move (the window manager's when
// it offers one, else one that follows the mouse with the drag clamp), edge
// presses resize, and a caption double-click maximises unless the window is
// fixed. GUI thread only.

#include <cstdint>

#include <QEvent>
#include <QList>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QWidget>

class QScreen;

// Host hit codes (WM_NCHITTEST answers).
enum BasicHitCode {
    HTNOWHERE = 0,
    HTCLIENT = 1,
    HTCAPTION = 2,
    HTMINBUTTON = 8,
    HTMAXBUTTON = 9,
    HTLEFT = 10,
    HTRIGHT = 11,
    HTTOP = 12,
    HTTOPLEFT = 13,
    HTTOPRIGHT = 14,
    HTBOTTOM = 15,
    HTBOTTOMLEFT = 16,
    HTBOTTOMRIGHT = 17,
    HTCLOSE = 20,
};

// The Windows version as the kernel reports it; the outputs keep the caller's
// values when the query is unavailable.
void getNtVersionNumbers(uint32_t &major, uint32_t &minor, uint32_t &build);
double screenDevicePixelRatio(const QWidget *widget);

// Turns caption-button hit codes back into Qt mouse events on the title bar's
// own button.
class BasicWindowToolButton : public QObject {
    Q_OBJECT
public:
    explicit BasicWindowToolButton(QObject *parent = nullptr) : QObject(parent) {}

    void setButton(QWidget *button);
    void updateHoverState();
    bool onNcButtonDown(long *result);
    bool onNcButtonUp(long *result, bool nonClientUp);
    void clearPressed() { pressed_ = false; }
    void setHovered(bool hovered) { hovered_ = hovered; }
    QWidget *button() const { return button_; }
    bool isBound() const { return bound_; }

private:
    void send(QEvent::Type type, const QPoint &pos);
    void sendHover(bool on);

    QPointer<QWidget> button_;
    bool hovered_ = false;
    bool hoverDelivered_ = false;
    bool skipNextHoverUpdate_ = false;
    bool pressed_ = false;
    bool bound_ = false;
};

class BasicMainWindow : public QWidget {
    Q_OBJECT
public:
    // What the cursor is over, gathered by the window; hitTest() decides.
    struct HitTestInput {
        QPoint physical;    // cursor minus the window's top-left, device pixels
        QSize physicalSize; // the window's size, device pixels
        int frame = 0;      // the resize border, device pixels
        QPoint logical;     // cursor in window coordinates
        int logicalWidth = 0;
        bool fixed = false;
        bool hitTestDisabled = false;
        bool fullScreen = false;
        bool maximized = false;
        bool hasTitleBar = false;
        QSize titleBarSize; // the title bar sits at the window's top-left
        int titleBarHeight = 0;
        enum Child { NoChild, CaptionChild, MinButton, MaxButton, CloseButton, OtherChild } child = NoChild;
    };
    struct HitTestResult {
        int code = HTNOWHERE;
        bool consumed = false;
        bool operator==(const HitTestResult &o) const { return code == o.code && consumed == o.consumed; }
    };
    static HitTestResult hitTest(const HitTestInput &in);
    // The WM_MOVING rule: a rectangle (device pixels) whose title strip would
    // pass the work area's bottom is raised to end there. True when moved.
    static bool clampDragRect(QRect &rect, int workAreaBottom, int titleStrip);

    explicit BasicMainWindow(QWidget *parent = nullptr);
    ~BasicMainWindow() override;

    void setTitleBar(QWidget *titleBar);
    void setTitleBarHeight(int height) { titleBarHeight_ = height; }
    void setFixedWindowSize(const QSize &size);
    void setCaptionWidget(QObject *widget);
    void removeCaptionWidget(QObject *widget);
    void setMinButton(QWidget *button);
    void setMaxButton(QWidget *button);
    void setCloseButton(QWidget *button);
    void setEraseTitleBackground(bool erase) { eraseTitleBackground_ = erase; }
    void setNativeFrameStyle(bool on);
    void refreshSize();

    bool isFixedWindow() const { return isFixedSize_; }
    QWidget *titleBar() const { return titleBar_; }
    BasicWindowToolButton *minToolButton() const { return minButton_; }
    BasicWindowToolButton *maxToolButton() const { return maxButton_; }
    BasicWindowToolButton *closeToolButton() const { return closeButton_; }
    // The hit code for a point in window coordinates, as the frame would answer it.
    HitTestResult hitTestAt(const QPoint &windowPos);
    // Maximises into the screen's work area, or restores; a fixed window never maximises.
    void toggleMaximized();
    // SC_MAXIMIZE and the like; true when consumed.
    bool handleSystemCommand(int command);
    // A session change (WTS code), as the host reports it.
    void onSessionChange(uint32_t change);
    // The id under which the host keeps this window's style word and session registration.
    uint64_t hostWindowId() const;

public slots:
    void showFullScreen();
    virtual void onHandleScreenAdded(QScreen *screen);
    virtual void onPrimaryScreenChanged(QScreen *newPrimary);

private slots:
    void onTitleBarDestroyed();
    void onScreenChanged(QScreen *screen);
    void onDpiChanged();

protected:
    virtual void onExitSizeMove(const QSize &clientSize);
    virtual void afterDpiChanged() {}
    virtual void afterScreenChanged() {}
    virtual bool isNonClientHitTestDisabled() const { return false; }

    void paintEvent(QPaintEvent *e) override;
    void showEvent(QShowEvent *e) override;
    void changeEvent(QEvent *e) override;
    void mousePressEvent(QMouseEvent *e) override;
    void mouseMoveEvent(QMouseEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;
    void mouseDoubleClickEvent(QMouseEvent *e) override;

private:
    void connectDpiScreen(QScreen *screen);
    HitTestInput gatherHitInput(const QPoint &windowPos);
    Qt::Edges edgesOf(int code) const;
    void applyManualDrag(const QPoint &globalPos);

    QPointer<QWidget> titleBar_;
    QList<QWidget *> captionWidgets_;
    bool nativeFrameStyle_ = false;
    bool isFixedSize_ = false;
    BasicWindowToolButton *minButton_ = nullptr;
    BasicWindowToolButton *maxButton_ = nullptr;
    BasicWindowToolButton *closeButton_ = nullptr;
    QScreen *dpiScreen_ = nullptr;
    QMetaObject::Connection dpiConnection_;
    QSize storedFixedSize_;
    bool eraseTitleBackground_ = false;
    int titleBarHeight_ = 0;

    // The move or resize that follows the mouse when the window manager offers none.
    int dragCode_ = HTNOWHERE;
    QPoint dragStartGlobal_;
    QRect dragStartGeometry_;
    QRect normalGeometry_;
    bool sessionRegistered_ = false;
};

// A white backdrop panel, rounded where the host draws rounded windows.
class BasicModelWinBackWidget : public QWidget {
    Q_OBJECT
public:
    explicit BasicModelWinBackWidget(const QRect &panelRect, QWidget *parent = nullptr);
    // 8 on hosts from 10.0.22000 on, else 0.
    static int cornerRadius();

protected:
    void paintEvent(QPaintEvent *e) override;

private:
    QRect panelRect_;
};
