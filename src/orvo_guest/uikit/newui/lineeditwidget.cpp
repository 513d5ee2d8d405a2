/*
 * Draws a field whose look follows one state number and keeps that number in step with the mouse
 * and the focus. Hover comes from this widget's own enter and leave events, focus from the event
 * filter on the inner input, and the next paint builds the background for the new state. Text
 * changes pass through onTextChanged, which updates the clear button and sends them on. The input
 * exists only after init, and most methods use it without a check.
 */
#include "orvo_guest/uikit/newui/lineeditwidget.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QTimer>

#include "base/log/log.h"
#include "orvo_guest/common/help.h"
#include "orvo_guest/uikit/newui/input_field_helpers.h"
#include "orvo_guest/uikit/newui/svg_push_button.h"

namespace UiKit {

QValidator::State UpperCaseValidator::validate(QString &input, int &pos) const {
    // The line edit takes back what a validator writes into its input. With the pattern
    // [0-9A-F]{4} a typed "a" thus becomes "A" and passes as a partial match; unchanged it would
    // be refused.
    input = input.toUpper();
    return QRegularExpressionValidator::validate(input, pos);
}

LineEditWidget::LineEditWidget(QWidget *parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
}

LineEditWidget::~LineEditWidget() = default;

void LineEditWidget::init(int width, int maxLength, const QString &placeholder, bool selectAllOnShow) {
    setFixedSize(width, 32);
    auto *layout = new QHBoxLayout(this);
    // Margins of 6 above and below leave 20 of the 32 pixels, just the height of the clear button.
    layout->setContentsMargins(10, 6, 4, 6);
    layout->setSpacing(4);

    lineEdit = createFieldLineEdit(this, this, maxLength, placeholder);
    // Focus given to the outer widget, by code that knows it only as a QWidget for instance, lands
    // in the input.
    QWidget::setFocusProxy(lineEdit);
    layout->addWidget(lineEdit);
    connect(lineEdit, &QLineEdit::textChanged, this, &LineEditWidget::onTextChanged);

    clearButton = createFieldClearButton(this);
    // A click on the button must not take the focus, or the input would lose it and the background
    // would change.
    clearButton->setFocusPolicy(Qt::NoFocus);
    connect(clearButton, &SvgPushButton::btnClicked, this, &LineEditWidget::onClearBtnClicked);
    layout->addWidget(clearButton);

    if (selectAllOnShow) {
        QPointer<LineEditWidget> guard(this);
        // Runs when control returns to the event loop, so text set right after init is selected
        // too.
        QTimer::singleShot(0, this, [guard] {
            if (guard) {
                guard->lineEdit->selectAll();
                guard->lineEdit->setFocus();
            }
        });
    }
}

QString LineEditWidget::getText() const {
    return lineEdit->text();
}

void LineEditWidget::setText(const QString &text) {
    lineEdit->setText(text);
}

// Hides the QWidget overloads of the same name, so a call through this class has to give a reason.
void LineEditWidget::setFocus(Qt::FocusReason reason) {
    lineEdit->setFocus(reason);
}

void LineEditWidget::setEditEnabled(bool enabled) {
    state = enabled ? InputNormal : InputDisabled;
    lineEdit->setEnabled(enabled);
    lineEdit->setStyleSheet(inputTextStyle(enabled));
    // Enabling shows the button for any text, whatever clearButtonEnabled says.
    clearButton->setVisible(enabled && !lineEdit->text().isEmpty());
    update();
}

void LineEditWidget::setClearButtonEnabled(bool enabled) {
    clearButtonEnabled = enabled;
    // Before init there is no button; the flag is kept and applies from the next text change.
    if (clearButton) {
        clearButton->setVisible(enabled && !lineEdit->text().isEmpty());
    }
}

void LineEditWidget::setErrorState(bool error) {
    errorState = error;
    update();
}

void LineEditWidget::setValidatorPattern(const QString &pattern, bool upperCase) {
    const QRegularExpression re(pattern);
    if (upperCase) {
        // QLineEdit does not own its validator; the parent given here deletes it.
        lineEdit->setValidator(new UpperCaseValidator(re, this));
    } else {
        lineEdit->setValidator(new QRegularExpressionValidator(re, this));
    }
}

void LineEditWidget::onClearBtnClicked() {
    // Clearing fires textChanged, so onTextChanged hides the button and listeners receive the
    // empty text.
    lineEdit->clear();
    lineEdit->setFocus();
}

void LineEditWidget::onTextChanged(const QString &text) {
    clearButton->setVisible(clearButtonEnabled && !text.isEmpty());
    emit sigTextChanged(text);
}

void LineEditWidget::setState(int newState) {
    state = newState;
    update();
}

bool LineEditWidget::event(QEvent *e) {
    // Enter only lifts normal to hover and leave only drops hover to normal, so the pointer does
    // not disturb the focused look.
    if (state != InputDisabled) {
        if (e->type() == QEvent::Enter && state == InputNormal) {
            setState(InputHover);
        } else if (e->type() == QEvent::Leave) {
            if (state == InputHover) {
                state = InputNormal;
            }
            update();
        }
    }
    return QWidget::event(e);
}

bool LineEditWidget::eventFilter(QObject *watched, QEvent *e) {
    if (watched == lineEdit) {
        if (e->type() == QEvent::FocusIn) {
            setState(InputFocused);
        } else if (e->type() == QEvent::FocusOut) {
            // Back to normal even with the pointer still over the field; hover returns with the
            // next enter event.
            setState(InputNormal);
            QWidget *focus = QApplication::focusWidget();
            if (focus) {
                QWidget *parent = focus->parentWidget();
                LOG_INFO(LogModule::Global)
                    << "[TabDebug] FocusOut from:" << objectName().toStdString()
                    << "-> new focus:" << focus->metaObject()->className()
                    << "objectName:" << focus->objectName().toStdString()
                    << "parent:" << (parent ? parent->objectName().toStdString() : std::string("null"));
            } else {
                LOG_INFO(LogModule::Global)
                    << "[TabDebug] FocusOut from:" << objectName().toStdString() << "-> new focus: nullptr";
            }
        }
    }
    // The base returns false, so the input still handles the events watched here.
    return QObject::eventFilter(watched, e);
}

QPixmap LineEditWidget::createBackgroundPixmap(double ratio) const {
    return createInputBackgroundPixmap(state, size(), ratio);
}

void LineEditWidget::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.drawPixmap(rect(), createBackgroundPixmap(Common::getDevicePixelRatio(this, true)));
    if (errorState) {
        QPen pen(QColor(201, 64, 50, 255), 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        // The half-pixel offset puts the 1-pixel pen exactly on the outermost pixels: at width 320
        // the right edge lies at 319.5 and the line covers 319 to 320.
        painter.drawRoundedRect(QRectF(0.5, 0.5, width() - 1, height() - 1), 4, 4, Qt::AbsoluteSize);
    }
}

} // namespace UiKit
