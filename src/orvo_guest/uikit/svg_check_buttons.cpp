/*
 * A tickable button is shown by loading a different SVG file into one child widget for each state.
 * SvgCheckCore keeps the state and decides what an event does; the three button classes feed it
 * their events and image names, and pass on to QWidget what it leaves unhandled. Ticking happens
 * on the press, not on the release. Changes made through setChecked or setButtonEnabled load the
 * normal or disabled image and emit no signal.
 */
#include "orvo_guest/uikit/svg_check_buttons.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QSvgWidget>

namespace UiKit {

namespace {

const QString kTicked = QStringLiteral("ticked");
const QString kUnticked = QStringLiteral("notick");
const QString kTickedEx = QStringLiteral("ticked_ex");
const QString kUntickedEx = QStringLiteral("notick_ex");

} // namespace

// ---- SvgCheckCore ----

QString SvgCheckCore::imagePath(const QString &base, bool enabled, bool normal) {
    // Disabled wins over hover, so a disabled button has one look per tick state. The base
    // "ticked", enabled and not normal, ends in "ticked_hover.svg".
    const char *suffix = !enabled ? "_disabled" : normal ? "_normal" : "_hover";
    return QStringLiteral(":/OrvoGuest/resource/images/") + base + suffix + ".svg";
}

// Called once, before the first load. The owner is the parent of the SVG child and the layout and
// deletes them, so the core never does.
void SvgCheckCore::attach(QWidget *owner) {
    owner->setAttribute(Qt::WA_TranslucentBackground);
    svg = new QSvgWidget(owner);
    // The child only draws; the button takes every mouse event.
    svg->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *layout = new QHBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(svg);
}

void SvgCheckCore::load(const QString &path) {
    // Before attach there is nothing to draw on, and shown keeps its old value. Otherwise shown
    // records the path asked for, whether or not the file could be read.
    if (svg) {
        svg->load(path);
        shown = path;
    }
}

QString SvgCheckCore::path(const QString &tickedBase, const QString &untickedBase, bool normal) const {
    return imagePath(ticked ? tickedBase : untickedBase, enabled, normal);
}

bool SvgCheckCore::handle(QEvent *e, const QString &tickedBase, const QString &untickedBase, bool hoverAfterPress,
                          bool *toggled) {
    *toggled = false;
    // A disabled button keeps its tick and image, and its events go on to QWidget::event.
    if (!enabled) {
        return false;
    }
    switch (e->type()) {
    case QEvent::Enter:
        load(path(tickedBase, untickedBase, false));
        return true;
    case QEvent::Leave:
        load(path(tickedBase, untickedBase, true));
        return true;
    case QEvent::MouseButtonPress:
        if (static_cast<QMouseEvent *>(e)->button() != Qt::LeftButton) {
            return false;
        }
        // Flipped before the load below, because path() chooses the image from ticked.
        ticked = !ticked;
        // The last argument means "normal", hence the negation. Without hoverAfterPress, an
        // unticked button shows its ticked normal image even though the cursor is still on it, and
        // the hover look returns with the next Enter.
        load(path(tickedBase, untickedBase, !hoverAfterPress));
        *toggled = true;
        return true;
    default:
        return false;
    }
}

// ---- SvgCheckButton ----

SvgCheckButton::SvgCheckButton(QWidget *parent) : QWidget(parent) {
    core_.attach(this);
    core_.load(imagePath(true));
}

QString SvgCheckButton::imagePath(bool normal) const {
    return core_.path(kTicked, kUnticked, normal);
}

void SvgCheckButton::setButtonEnabled(bool enabled) {
    // Setting the same value again returns without a reload, so a hover image on display is not
    // lost.
    if (enabled != core_.enabled) {
        core_.enabled = enabled;
        core_.load(imagePath(true));
    }
}

void SvgCheckButton::setChecked(bool ticked) {
    // Works on a disabled button too, which then shows the disabled image of the new state.
    core_.ticked = ticked;
    core_.load(imagePath(true));
}

bool SvgCheckButton::event(QEvent *e) {
    bool toggled = false;
    // The toggled result is dropped, as this button reports no press. QWidget::event runs only
    // when the core did not handle the event.
    return core_.handle(e, kTicked, kUnticked, false, &toggled) || QWidget::event(e);
}

// ---- SvgCheckButtonEx ----

SvgCheckButtonEx::SvgCheckButtonEx(QWidget *parent) : QWidget(parent) {
    core_.attach(this);
    core_.load(imagePath(true));
}

QString SvgCheckButtonEx::imagePath(bool normal) const {
    return core_.path(kTickedEx, kUntickedEx, normal);
}

void SvgCheckButtonEx::setButtonEnabled(bool enabled) {
    if (enabled != core_.enabled) {
        core_.enabled = enabled;
        core_.load(imagePath(true));
    }
}

void SvgCheckButtonEx::setChecked(bool ticked) {
    core_.ticked = ticked;
    core_.load(imagePath(true));
}

bool SvgCheckButtonEx::event(QEvent *e) {
    bool toggled = false;
    if (core_.handle(e, kTickedEx, kUntickedEx, false, &toggled)) {
        if (toggled) {
            // State and image are already updated, so a slot that calls isChecked() gets the new
            // value.
            emit btnClicked(core_.ticked);
        }
        return true;
    }
    return QWidget::event(e);
}

// ---- SvgCheckButtonCommon ----

SvgCheckButtonCommon::SvgCheckButtonCommon(QWidget *parent) : QWidget(parent) {
    // No image is loaded yet because the names are still unset; setImageNames shows the first one.
    core_.attach(this);
}

QString SvgCheckButtonCommon::imagePath(bool normal) const {
    return core_.path(tickedName_, untickedName_, normal);
}

void SvgCheckButtonCommon::setImageNames(const QString &tickedName, const QString &untickedName) {
    tickedName_ = tickedName;
    untickedName_ = untickedName;
    refreshImage();
}

void SvgCheckButtonCommon::refreshImage() {
    // Loads the normal image even under the cursor; hover comes back with the next Enter.
    core_.load(imagePath(true));
}

void SvgCheckButtonCommon::setButtonEnabled(bool enabled) {
    if (enabled != core_.enabled) {
        core_.enabled = enabled;
        refreshImage();
    }
}

void SvgCheckButtonCommon::setChecked(bool ticked) {
    core_.ticked = ticked;
    refreshImage();
}

bool SvgCheckButtonCommon::event(QEvent *e) {
    bool toggled = false;
    // Passing true keeps the hover image after a press, which matches the cursor still being over
    // the button.
    if (core_.handle(e, tickedName_, untickedName_, true, &toggled)) {
        if (toggled) {
            emit checkBoxClicked(core_.ticked);
        }
        return true;
    }
    return QWidget::event(e);
}

} // namespace UiKit
