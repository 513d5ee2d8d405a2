/*
 * Drives a digit field with a drop-down list inside one widget, which grows in height while the
 * list is open instead of opening a popup window. init builds the field; the list itself is
 * created by the first setItemList that has entries. Choices, removals and height changes travel
 * up from the list as signals and become field text, signals of this class and its own height. One
 * state value, changed by pointer, focus and setEditEnabled, selects the frame that paintEvent
 * draws.
 */
#include "orvo_guest/uikit/newui/combo_box.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QRegularExpressionValidator>

#include "orvo_guest/common/help.h"
#include "orvo_guest/uikit/newui/combox_content.h"
#include "orvo_guest/uikit/newui/input_field_helpers.h"
#include "orvo_guest/uikit/newui/svg_push_button.h"

namespace UiKit {

ComboBox::ComboBox(QWidget *parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
}

ComboBox::~ComboBox() = default;

void ComboBox::init(int width, int maxLength, const QString &placeholder) {
    // The extra 30 px leave 15 on each side of the centred frame: a width of 300 gives a box of
    // 330 with the frame at x = 15.
    setFixedSize(width + 30, 32);
    frameWidget = new QWidget(this);
    frameWidget->setFixedSize(width, 32);
    auto *layout = new QHBoxLayout(frameWidget);
    layout->setContentsMargins(10, 6, 4, 6);
    layout->setSpacing(4);

    lineEdit = createFieldLineEdit(frameWidget, this, maxLength, placeholder);
    // The validator matches against the whole text, so fewer than nine digits count as
    // intermediate: they can be typed, and getText returns them.
    lineEdit->setValidator(new QRegularExpressionValidator(QRegularExpression("\\d{9}"), this));
    connect(lineEdit, &QLineEdit::textChanged, this, &ComboBox::onTextChanged);
    layout->addWidget(lineEdit);

    clearButton = createFieldClearButton(frameWidget);
    connect(clearButton, &SvgPushButton::btnClicked, this, &ComboBox::onClearBtnClicked);
    layout->addWidget(clearButton);
    layout->addSpacing(4);

    dropButton = createFieldDropButton(frameWidget);
    connect(dropButton, &SvgPushButton::btnClicked, this, &ComboBox::onDropBtnClicked);
    layout->addWidget(dropButton);

    frameWidget->move((this->width() - frameWidget->width()) / 2, 0);
}

void ComboBox::setItemList(const QStringList &items) {
    if (items.isEmpty()) {
        dropButton->hide();
        return;
    }
    if (content) {
        content->clear();
    } else {
        // The list starts at y = 30, over the last 2 px of the 32 px frame. That 30 is what
        // showContent and onResize add to the list's height.
        content = new ComboxContent(width() - 2, this);
        content->move(1, frameWidget->height() - 2);
        connect(content, &ComboxContent::sizeChanged, this, &ComboBox::onResize);
        connect(content, &ComboxContent::sigDeleteItem, this, &ComboBox::sigDeleteItem);
        connect(content, &ComboxContent::sigItemChanged, this, &ComboBox::slotComoboxDropShow);
        connect(content, &ComboxContent::sigItemChoose, this, &ComboBox::slotItemChoose);
    }
    content->setItems(items);
    content->hide();
    // Through this filter the list's loss of focus reaches eventFilter. Repeating the call for an
    // existing list does not register the box twice.
    content->installEventFilter(this);
    dropButton->show();
}

QString ComboBox::getText() const {
    return lineEdit->text();
}

void ComboBox::setText(const QString &text) {
    // Empty text is ignored, so this call cannot clear the field.
    if (!text.isEmpty()) {
        lineEdit->setText(text);
    }
}

void ComboBox::setValidatorPattern(const QString &pattern) {
    lineEdit->setValidator(new QRegularExpressionValidator(QRegularExpression(pattern), this));
}

void ComboBox::setEditEnabled(bool enabled) {
    if (enabled) {
        state = InputNormal;
        lineEdit->setEnabled(true);
        lineEdit->setStyleSheet(inputTextStyle(true));
        clearButton->setVisible(!lineEdit->text().isEmpty());
        // The drop button comes back only if there are entries to open.
        if (content && content->count() > 0) {
            dropButton->show();
        }
    } else {
        state = InputDisabled;
        lineEdit->setEnabled(false);
        lineEdit->setStyleSheet(inputTextStyle(false));
        clearButton->hide();
        dropButton->hide();
        if (content) {
            content->hide();
        }
    }
    update();
}

void ComboBox::showContent(bool show) {
    if (!content) {
        return;
    }
    if (show) {
        dropButton->changeImage("remoteassist/hide_combox", true);
        setFixedHeight(content->height() + 30);
        // The list holds the focus while it is open; losing it is what closes the list, through
        // eventFilter.
        content->setFocus();
        content->show();
    } else {
        dropButton->changeImage("remoteassist/show_combox", true);
        setFixedHeight(32);
        setState(InputNormal);
        content->hide();
    }
}

void ComboBox::onClearBtnClicked() {
    lineEdit->clear();
    lineEdit->setFocus();
    emit sigClearText();
}

void ComboBox::onDropBtnClicked() {
    if (content) {
        showContent(!content->isVisible());
    }
}

// Runs for typed text, setText and a chosen entry alike, since QLineEdit reports each change of
// its text. sigTextChanged therefore does not tell user input from program input.
void ComboBox::onTextChanged(const QString &text) {
    clearButton->setVisible(!text.isEmpty());
    emit sigTextChanged(text);
}

void ComboBox::onResize(const QSize &newSize) {
    // The list lies inside the box while open; a list with no height closes it.
    setFixedHeight(newSize.height() == 0 ? 32 : newSize.height() + 30);
}

void ComboBox::slotComoboxDropShow(bool show) {
    dropButton->setVisible(show);
}

void ComboBox::slotItemChoose(const QString &text) {
    lineEdit->setText(text);
    // Moving the focus to the input takes it from the open list, whose FocusOut then closes it, so
    // showContent is not called here.
    lineEdit->setFocus();
}

void ComboBox::setState(int newState) {
    state = newState;
    update();
}

bool ComboBox::event(QEvent *e) {
    if (state != InputDisabled) {
        switch (e->type()) {
        case QEvent::MouseButtonRelease:
            if (state != InputNormal) {
                setState(InputNormal);
            }
            break;
        case QEvent::Enter:
            // Only the resting look turns into hover; a focused field keeps its look when the
            // pointer enters.
            if (state == InputNormal) {
                setState(InputHover);
            }
            break;
        case QEvent::Leave:
            setState(InputNormal);
            break;
        default:
            break;
        }
    }
    return QWidget::event(e);
}

bool ComboBox::eventFilter(QObject *watched, QEvent *e) {
    if (watched == lineEdit) {
        if (e->type() == QEvent::FocusIn) {
            setState(InputFocused);
        } else if (e->type() == QEvent::FocusOut) {
            setState(InputNormal);
        } else if (pasteDigitsOnly(lineEdit, e)) {
            // True consumes the event, so the line edit does not handle it as well.
            return true;
        }
    } else if (watched == content && e->type() == QEvent::FocusOut) {
        showContent(false);
    }
    return QObject::eventFilter(watched, e);
}

void ComboBox::paintEvent(QPaintEvent *) {
    if (!frameWidget) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // The frame's rect starts at 0,0; the shift puts the background on the frame instead of at the
    // box's left edge.
    painter.translate(frameWidget->pos());
    const double ratio = Common::getDevicePixelRatio(frameWidget, true);
    painter.drawPixmap(frameWidget->rect(), createInputBackgroundPixmap(state, frameWidget->size(), ratio));
}

} // namespace UiKit
