/*
 * Combines a line edit, a clear button and a drop button into one field and manages the suggestion
 * window below it. `init` builds the children that nearly all other methods use without a check. A
 * drop click creates the window from the current `items`; the window reports choices and removals
 * by signal and deletes itself on closing, and its `destroyed` signal turns the arrow back.
 * Whether the list counts as open is stored in the drop button's "expand" property.
 */
#include "orvo_guest/uikit/newui/editcombobox.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QRegularExpressionValidator>

#include "base/log/log.h"
#include "orvo_guest/common/help.h"
#include "orvo_guest/uikit/newui/editcombosuggestcontent.h"
#include "orvo_guest/uikit/newui/input_field_helpers.h"
#include "orvo_guest/uikit/newui/svg_push_button.h"

namespace UiKit {

namespace {
constexpr int kMaxItems = 10;
} // namespace

EditComboBox::EditComboBox(QWidget *parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
}

EditComboBox::~EditComboBox() {
    // The window is a child; it goes with the box, and its destroyed signal
    // must not reach a half-destroyed box.
    if (content) {
        disconnect(content, nullptr, this, nullptr);
    }
}

void EditComboBox::init(int maxLength, const QString &placeholder, Common::IRegisterSource *source) {
    registry = source;
    auto *layout = new QHBoxLayout;
    layout->setContentsMargins(12, 6, 4, 6);
    layout->setSpacing(4);

    lineEdit = createFieldLineEdit(this, this, maxLength, placeholder);
    connect(lineEdit, &QLineEdit::textChanged, this, &EditComboBox::onTextChanged);
    layout->addWidget(lineEdit);

    clearButton = createFieldClearButton(this);
    connect(clearButton, &SvgPushButton::btnClicked, this, &EditComboBox::onClearBtnClicked);
    layout->addWidget(clearButton);
    layout->addSpacing(4);

    dropButton = createFieldDropButton(this);
    setExpanded(false);
    connect(dropButton, &SvgPushButton::btnClicked, this, &EditComboBox::onDropBtnClicked);
    layout->addWidget(dropButton);
    setLayout(layout);
}

// Replaces the earlier list and keeps the first ten entries, so of 12 the last two are dropped. A
// window that is already open keeps its own copy and does not change.
void EditComboBox::addItems(const QStringList &list) {
    if (list.size() > kMaxItems) {
        LOG_INFO(LogModule::Global) << "Data size is too large, only show 10 items";
        items = list.mid(0, kMaxItems);
    } else {
        items = list;
    }
    dropButton->setVisible(!list.isEmpty());
}

QString EditComboBox::getText() const {
    return lineEdit->text();
}

// An empty text is ignored, so this cannot be used to clear the field.
void EditComboBox::setText(const QString &text) {
    if (!text.isEmpty()) {
        lineEdit->setText(text);
    }
}

void EditComboBox::setValidatorPattern(const QString &pattern) {
    // `QLineEdit` does not take ownership of a validator; the box as parent keeps it alive.
    lineEdit->setValidator(new QRegularExpressionValidator(QRegularExpression(pattern), this));
}

bool EditComboBox::isExpanded() const {
    return dropButton->property("expand").toBool();
}

// Changes only the stored flag and the arrow image; it neither opens nor closes the window.
void EditComboBox::setExpanded(bool expanded) {
    dropButton->setProperty("expand", expanded);
    dropButton->changeImage(expanded ? "remoteassist/hide_combox" : "remoteassist/show_combox", true);
}

bool EditComboBox::isPointInDropButton(const QPoint &globalPos) const {
    return dropButton->rect().contains(dropButton->mapFromGlobal(globalPos));
}

void EditComboBox::onClearBtnClicked() {
    // `clear` runs `onTextChanged` first if there was text, so listeners get `sigTextChanged` with
    // an empty string before `sigClearText`.
    lineEdit->clear();
    lineEdit->setFocus();
    emit sigClearText();
}

void EditComboBox::onTextChanged(const QString &text) {
    clearButton->setVisible(!text.isEmpty());
    emit sigTextChanged(text);
}

void EditComboBox::onDropBtnClicked() {
    // An open list is only closed here. The flag is reset later, by `slotContentWindowClose`, once
    // the window is really destroyed.
    if (isExpanded()) {
        if (content) {
            content->close();
        }
        return;
    }
    if (items.isEmpty()) {
        LOG_INFO(LogModule::Global) << "Data is null";
        return;
    }
    if (!registry) {
        // The window closes on presses elsewhere only through the source;
        // without one it could never close that way.
        LOG_INFO(LogModule::Global) << "no event source for the suggestion window, not opened";
        return;
    }
    // The `QPointer` turns null when the window deletes itself, so the next opening builds a new
    // one with the current items.
    if (!content) {
        content = new EditComboSuggestContent(items, registry, this);
        connect(content, &EditComboSuggestContent::sigDeleteItem, this, &EditComboBox::slotDeleteItem);
        connect(content, &EditComboSuggestContent::sigItemChanged, this, &EditComboBox::slotComoboxDropShow);
        connect(content, &EditComboSuggestContent::sigItemChoose, this, &EditComboBox::slotItemChoose);
        connect(content, &QObject::destroyed, this, &EditComboBox::slotContentWindowClose);
    }
    setExpanded(true);
    // The point passed is the lower left corner of the box in screen coordinates.
    content->showAt(mapToGlobal(QPoint(0, height())));
}

void EditComboBox::slotItemChoose(const QString &text) {
    lineEdit->setText(text);
    lineEdit->setFocus();
    if (content) {
        content->close();
    }
}

// The window has already dropped its row and its own copy of the text. `removeOne` takes out a
// single match, so a duplicate entry survives. With nothing left, the window and the drop button
// both go.
void EditComboBox::slotDeleteItem(const QString &text) {
    items.removeOne(text);
    if (items.isEmpty()) {
        if (content) {
            content->close();
        }
        dropButton->hide();
    }
    emit sigDeleteItem(text);
}

void EditComboBox::slotComoboxDropShow(bool) {}

void EditComboBox::slotContentWindowClose(QObject *) {
    setExpanded(false);
}

bool EditComboBox::eventFilter(QObject *watched, QEvent *e) {
    // Focus changes are only noted for the background and still reach the line edit; an event for
    // which `pasteDigitsOnly` returns true stops here.
    if (watched == lineEdit) {
        if (e->type() == QEvent::FocusIn) {
            state = InputFocused;
            update();
        } else if (e->type() == QEvent::FocusOut) {
            state = InputNormal;
            update();
        } else if (pasteDigitsOnly(lineEdit, e)) {
            return true;
        }
    }
    return QObject::eventFilter(watched, e);
}

void EditComboBox::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.drawPixmap(rect(), createInputBackgroundPixmap(state, size(), Common::getDevicePixelRatio(this, true)));
}

} // namespace UiKit
