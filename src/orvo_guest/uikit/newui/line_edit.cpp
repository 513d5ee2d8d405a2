/*
 * Builds the whole row in the constructor: a borderless text field beside a clear button, both
 * children of this widget and reachable through its public pointers. Showing the button and
 * clearing the text are left to the code that holds the widget.
 */
#include "orvo_guest/uikit/newui/line_edit.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QRegExpValidator>

#include "orvo_guest/common/help.h"
#include "orvo_guest/uikit/newui/input_field_helpers.h"
#include "orvo_guest/uikit/newui/svg_push_button.h"
#include "xbase/string_table.h"

namespace UiKit {

LineEdit::LineEdit(QWidget *parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    lineEdit = new QLineEdit(this);
    lineEdit->setPlaceholderText(QString::fromStdU16String(StringTable::getString(u"STRID_MOBILE_PLACEHOLDER")));
    setPlaceholderColor(lineEdit, QColor("#8A8D91"));
    lineEdit->setStyleSheet("QLineEdit{background:transparent;border-width:0;border-style:outset;color:#040B18;"
                            "font-size:16px;font-family:'Microsoft JhengHei UI',sans-serif;}");
    // Tab skips the field; a click or an explicit setFocus() still reaches it.
    lineEdit->setFocusPolicy(Qt::ClickFocus);
    lineEdit->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    lineEdit->resize(Common::scaled(220), Common::scaled(24));
    // The whole text must match, so "12a" is rejected, while an empty text counts as unfinished
    // and may stand.
    lineEdit->setValidator(new QRegExpValidator(QRegExp("[0-9]+$", Qt::CaseSensitive, QRegExp::RegExp), lineEdit));

    clearButton = new SvgPushButton(this);
    clearButton->setImage("clear_phone", true);
    clearButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    clearButton->resize(Common::scaled(24), Common::scaled(24));
    clearButton->hide();

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The layout ignores hidden widgets, so the field has the full width until the button shows.
    layout->addWidget(lineEdit);
    layout->addWidget(clearButton);
    setFixedSize(Common::scaled(248), Common::scaled(24));
}

LineEdit::~LineEdit() = default;

} // namespace UiKit
