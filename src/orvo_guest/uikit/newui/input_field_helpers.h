#pragma once

// What the kit's one-line inputs share: the four-state field background cut
// into three slices, the text styles of the input, and the paste shortcut that
// keeps only the clipboard's digits.
//
//   QPixmap bk = UiKit::createInputBackgroundPixmap(state, size(), Common::getDevicePixelRatio(this, true));
//   painter.drawPixmap(rect(), bk);
//
// GUI thread only.

#include <QColor>
#include <QPixmap>
#include <QSize>
#include <QString>

class QEvent;
class QLineEdit;
class QObject;
class QWidget;

namespace UiKit {

// Field states; they pick the background image.
enum InputState { InputNormal = 0, InputHover = 1, InputFocused = 2, InputDisabled = 3 };

QString inputBackgroundImage(int state);

// The state's SVG rendered at 170 x 32 and stretched to `size` (logical) at
// `ratio`: both caps stay 8 logical pixels wide, a one-pixel column fills the
// middle. The ratio is an argument so that tests can ask for any screen.
QPixmap createInputBackgroundPixmap(int state, const QSize &size, double ratio);

QString inputTextStyle(bool enabled);

class SvgPushButton;

// The input of the kit's fields: strong focus, no context menu, `filter` as
// its event filter, the enabled text style, the placeholder in its colour and
// the maximum length when `maxLength` > 0.
QLineEdit *createFieldLineEdit(QWidget *parent, QObject *filter, int maxLength, const QString &placeholder);

// The clear button of the fields (24 x 20), hidden until there is text.
SvgPushButton *createFieldClearButton(QWidget *parent);

// The drop button of the combo boxes (24 x 20), taking the focus on click.
SvgPushButton *createFieldDropButton(QWidget *parent);

// The placeholder colour of the inputs (active group only).
void setPlaceholderColor(QLineEdit *lineEdit, const QColor &color);

// Ctrl+V or Shift+Insert on an input with a validator: inserts only the
// clipboard's decimal digits at the cursor (still through the validator) and
// reports true, so the raw text is not pasted as well. Any other event: false.
bool pasteDigitsOnly(QLineEdit *lineEdit, QEvent *event);

} // namespace UiKit
