/*
 * Implements two hand-drawn buttons that share one scheme, and a push button styled from a
 * resource file. In the first two, event() turns mouse events into a state number, and
 * applyState() passes that number to the text style and the icon image, so both change together.
 * The labels ignore the mouse, which leaves the button itself to receive every press, release,
 * enter and leave. VrelImageTextButton builds its labels in the constructor, whereas
 * IconTextButton has none until init() has run.
 */
#include "orvo_guest/uikit/newui/icon_text_button.h"

#include <QEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>

#include "base/log/log.h"
#include "orvo_guest/common/help.h"
#include "orvo_guest/uikit/newui/svg_label.h"

namespace UiKit {

namespace {

const QString &imageTextNormalStyle() {
    static const QString style = "font-family:\"Microsoft YaHei UI\";font-size:14px;color:rgba(255, 255, 255, 1);";
    return style;
}

const QString &imageTextDimmedStyle() {
    static const QString style = "font-family:\"Microsoft YaHei UI\";font-size:14px;color:rgba(255, 255, 255, 0.7);";
    return style;
}

// The selectors match on the object name, so the name set in the VrelImageTextButton constructor
// must stay the same as here. The two arguments fill in a border of 1 pixel and a corner radius of
// 4 pixels.
const QString &imageTextWidgetStyle() {
    static const QString style = QString("QWidget#VrelImageTextButton{background-color:rgba(255, 255, 255, 0);"
                                         "border:%1px solid rgba(255, 255, 255, 0.7);border-radius:%2px;}"
                                         "QWidget#VrelImageTextButton:hover{background-color:rgba(255, 255, 255, "
                                         "0.1);border-color:rgba(249, 249, 249, 0.8);}"
                                         "QWidget#VrelImageTextButton:pressed{background-color:rgba(255, 255, 255, "
                                         "0.1);border-color:rgba(249, 249, 249, 0.6);}"
                                         "QWidget#VrelImageTextButton:disabled{background-color:rgba(255, 255, 255, "
                                         "0.1);border-color:rgba(249, 249, 249, 0.6);}")
                                     .arg(1)
                                     .arg(4);
    return style;
}

// The cast is unchecked: call this only for mouse press and release events.
bool isLeftButton(QEvent *e) {
    return static_cast<QMouseEvent *>(e)->button() == Qt::LeftButton;
}

} // namespace

VrelImageTextButton::VrelImageTextButton(QWidget *parent, int textFirst) : QWidget(parent), textFirst_(textFirst) {
    setObjectName("VrelImageTextButton");
    auto *layout = new QHBoxLayout(this);
    layout->setSpacing(2);
    layout->setContentsMargins(0, 6, 0, 6);
    iconLabel_ = new Svglabel(this);
    iconLabel_->setFixedSize(20, 20);
    iconLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);
    textLabel_ = new QLabel(this);
    textLabel_->setFixedHeight(20);
    textLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Equal stretches before and after the two labels keep the pair centred at whatever width the
    // button has.
    layout->addStretch();
    if (textFirst_ != 0) {
        layout->addWidget(textLabel_);
        layout->addWidget(iconLabel_);
    } else {
        layout->addWidget(iconLabel_);
        layout->addWidget(textLabel_);
    }
    layout->addStretch();
    // This also calls applyState(), so both labels must already exist. The normal style serves for
    // hover as well, and the dimmed one for pressed and disabled.
    setTextStyles(imageTextNormalStyle(), imageTextNormalStyle(), imageTextDimmedStyle(), imageTextDimmedStyle());
    setStyleSheet(imageTextWidgetStyle());
    // A plain QWidget subclass does not paint the background and border of its style sheet unless
    // this attribute is set.
    setAttribute(Qt::WA_StyledBackground);
}

void VrelImageTextButton::setIcon(const QString &name) {
    iconLabel_->setStateImages(name);
    // Applied again so that the new icon shows the image of the current state rather than waiting
    // for the next mouse event.
    applyState(state_);
}

void VrelImageTextButton::setText(const QString &text) {
    textLabel_->setText(text);
}

void VrelImageTextButton::setTextStyles(const QString &normal, const QString &hover, const QString &pressed,
                                        const QString &disabled) {
    normalTextStyle_ = normal;
    hoverTextStyle_ = hover;
    pressedTextStyle_ = pressed;
    disabledTextStyle_ = disabled;
    applyState(state_);
}

// Changes only what the labels show and leaves state_ alone, so after an outside call the next
// mouse event puts the button's own state back. A number outside 0 to 3 keeps the current text
// style.
void VrelImageTextButton::applyState(int state) {
    switch (state) {
    case 0:
        textLabel_->setStyleSheet(normalTextStyle_);
        break;
    case 1:
        textLabel_->setStyleSheet(hoverTextStyle_);
        break;
    case 2:
        textLabel_->setStyleSheet(pressedTextStyle_);
        break;
    case 3:
        textLabel_->setStyleSheet(disabledTextStyle_);
        break;
    default:
        break;
    }
    iconLabel_->showImageAt(state);
}

bool VrelImageTextButton::event(QEvent *e) {
    if (state_ == 3) {
        return QWidget::event(e);
    }
    // Stores the state, restyles the labels and schedules a repaint in one step, so the three
    // cannot drift apart.
    auto setState = [this](int s) {
        state_ = s;
        applyState(s);
        update();
    };
    switch (e->type()) {
    case QEvent::MouseButtonPress:
        if (isLeftButton(e) && isEnabled()) {
            setState(2);
        }
        break;
    case QEvent::MouseButtonRelease:
        // Only a left release inside an enabled button is a click; a release
        // elsewhere cancels the press.
        if (isLeftButton(e) && isEnabled()) {
            const bool inside = rect().contains(static_cast<QMouseEvent *>(e)->pos());
            // The state is settled before the signal goes out, so a slot that asks for state()
            // during a click reads 1, hover, and not 2.
            setState(inside ? 1 : 0);
            if (inside) {
                emit buttonClicked();
            }
        }
        break;
    case QEvent::Enter:
        setState(1);
        break;
    case QEvent::Leave:
        setState(0);
        break;
    default:
        break;
    }
    return QWidget::event(e);
}

IconTextButton::IconTextButton(QWidget *parent) : QWidget(parent) {
    setFixedHeight(24);
}

// The labels are built once, by the first call with type 0 or 1. Type 0 puts the icon on the left
// and type 1 the text; the 8 pixel margin is on the text side and the 2 pixel one on the icon
// side.
void IconTextButton::init(int type, const QString &iconName, const QString &text) {
    layoutType_ = type;
    if ((type == 0 || type == 1) && layout_ == nullptr) {
        layout_ = new QHBoxLayout(this);
        layout_->setSpacing(0);
        layout_->setAlignment(Qt::AlignLeft | Qt::AlignHCenter | Qt::AlignVCenter);
        if (type == 0) {
            layout_->setContentsMargins(2, 2, 8, 2);
        } else {
            layout_->setContentsMargins(8, 2, 2, 2);
        }
        iconLabel_ = new Svglabel(this);
        iconLabel_->setFixedSize(20, 20);
        iconLabel_->setStateImages(iconName);
        // The button, not its parts, takes the mouse.
        iconLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);
        textLabel_ = new QLabel(this);
        textLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);
        textLabel_->setText(text);
        // The cast gives both branches of the conditional a common type, since the two label
        // classes are unrelated pointers to the compiler.
        layout_->addWidget(type == 0 ? static_cast<QWidget *>(iconLabel_) : textLabel_);
        applyState(status_);
        layout_->addWidget(type == 0 ? static_cast<QWidget *>(textLabel_) : iconLabel_);
    }
    update();
    adjustSize();
}

void IconTextButton::setIcon(const QString &name) {
    if (iconLabel_ != nullptr) {
        iconLabel_->changeStateImages(name);
    }
}

// Text set before init() is dropped, because there is no label to hold it yet.
void IconTextButton::setText(const QString &text) {
    if (textLabel_ == nullptr) {
        return;
    }
    textLabel_->setText(text);
    if (autoResize_) {
        // The order matters: the label takes its new size, the layout recalculates, and only then
        // can the button fit itself to the result.
        textLabel_->adjustSize();
        layout_->activate();
        adjustSize();
        update();
    }
}

// Only stores the colours. They show at the next applyState(), so setting them before init()
// colours the button from the start.
void IconTextButton::setColors(const IconTextColors &colors) {
    normalColor_ = colors.normal;
    hoverColor_ = colors.hover;
    pressedColor_ = colors.pressed;
    disabledColor_ = colors.disabled;
}

// Switching this on does not resize anything by itself; the next setText() does.
void IconTextButton::setAutoResize(bool on) {
    autoResize_ = on;
    if (on) {
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
}

// Uses the button's own status 3, not QWidget's enabled flag. While it is set, event() ignores the
// mouse, and only this method clears it. Enabling returns to normal even with the cursor over the
// button, until the next mouse event.
void IconTextButton::setButtonEnabled(bool enabled) {
    status_ = enabled ? 0 : 3;
    applyState(status_);
    update();
}

void IconTextButton::applyState(int status) {
    if (textLabel_ == nullptr || iconLabel_ == nullptr) {
        return;
    }
    const QString colors[] = {normalColor_, hoverColor_, pressedColor_, disabledColor_};
    // The status indexes a table of four colours, so anything outside 0 to 3 has to be turned away
    // first.
    if (status < 0 || status > 3) {
        return;
    }
    textLabel_->setStyleSheet(
        QString("font-family:\"Microsoft YaHei UI\";font-size:12px;color:%1;").arg(colors[status]));
    iconLabel_->showImageAt(status);
}

// Each state differs mainly in alpha: normal is fully transparent, and hover at 15 is slightly
// darker than pressed at 7.
QColor IconTextButton::backgroundColor(int status) {
    switch (status) {
    case 1:
        return QColor(0, 0, 0, 15);
    case 2:
        return QColor(0, 0, 0, 7);
    case 3:
        return QColor(249, 249, 249, 153);
    default:
        return QColor(0, 0, 0, 0);
    }
}

bool IconTextButton::cursorInside(const QPoint &globalPos) const {
    return rect().contains(mapFromGlobal(globalPos));
}

bool IconTextButton::event(QEvent *e) {
    if (status_ == 3) {
        return QWidget::event(e);
    }
    auto setStatus = [this](int s) {
        status_ = s;
        applyState(s);
        update();
    };
    switch (e->type()) {
    case QEvent::MouseButtonPress:
        if (isLeftButton(e)) {
            setStatus(2);
        }
        break;
    case QEvent::MouseButtonRelease:
        // A left release outside the button emits nothing and leaves the status as it is; the
        // following Leave sets it to 0.
        if (isLeftButton(e) && cursorInside(static_cast<QMouseEvent *>(e)->globalPos())) {
            setStatus(1);
            emit sigButtonClicked();
        }
        break;
    case QEvent::Enter:
        if (cursorInside(static_cast<QEnterEvent *>(e)->globalPos())) {
            setStatus(1);
        }
        break;
    case QEvent::Leave:
        setStatus(0);
        break;
    default:
        break;
    }
    return QWidget::event(e);
}

void IconTextButton::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(backgroundColor(status_));
    const int r = Common::scaled(4);
    painter.drawRoundedRect(rect(), r, r);
}

VrelPushButton::VrelPushButton(QWidget *parent) : QPushButton(parent) {}

// The type is an index into the table of style sheets, 0 to 2. Any other value returns early and
// keeps the present style.
void VrelPushButton::setButtonType(const int &type) {
    static const char *const kSheets[] = {
        ":/OrvoGuest/resource/qss/push_button_blue_white_radius4_font14",
        ":/OrvoGuest/resource/qss/push_button_transparent_white_radius4_font14",
        ":/OrvoGuest/resource/qss/push_button_white_black_radius4_font14",
    };
    if (type < 0 || type > 2) {
        return;
    }
    setQss(this, kSheets[type]);
}

void VrelPushButton::setQss(QWidget *widget, const QString &path) {
    QFile file(path);
    // The null test comes first, so no file is opened without a widget to style. On failure the
    // widget keeps its old style sheet, and the problem shows only in the log.
    if (widget == nullptr || !file.open(QIODevice::ReadOnly)) {
        LOG_ERROR(LogModule::Global) << "qss not found";
        return;
    }
    widget->setStyleSheet(QString::fromUtf8(file.readAll()));
    file.close();
}

} // namespace UiKit
