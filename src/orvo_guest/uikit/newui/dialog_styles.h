#pragma once

// Looks shared by the kit's dialog forms (command, error, input and triple
// boxes): the blue OK and the white Cancel button, the blue block that stands
// in for OK while the caller works, the label styles and the rich-text
// paragraph that content texts are shown in.
//
//   okBtn->setStyleSheet(UiKit::DialogStyles::okButton());
//   contentLabel->setText(UiKit::DialogStyles::paragraph(text, UiKit::DialogStyles::kTextColour));

#include <QFont>
#include <QRect>
#include <QString>

class QPushButton;
class QWidget;

namespace UiKit {

class SpinIconWidget;

namespace DialogStyles {

// Colours of the paragraph: normal and the greyed text of the waiting state.
constexpr const char *kTextColour = "#E6000000";
constexpr const char *kGreyTextColour = "#59000000";

// The font multi-line titles are measured and shown in: 18 px, normal weight.
QFont titleFont();

QString okButton();
QString cancelButton();
// For a QWidget named "loadingWidget".
QString loadingBlock();
QString titleLabel();
QString textLabel();
QString noticeLabel();
QString greyTitleLabel();
QString greyNoticeLabel();
// Callers that insert a name or path escape it first (QString::toHtmlEscaped):
// the text is rich text.
QString paragraph(const QString &text, const char *colour);

// Form parts the boxes share: a named OK (blue) or Cancel (white) button, and
// the hidden blue block with its 24 px spinner that replaces OK while saving.
QPushButton *addButton(QWidget *box, const char *objectName, const QRect &geometry, bool ok);
QWidget *addLoadingBlock(QWidget *box, const QRect &geometry, SpinIconWidget **spin);
// The waiting state: OK gives way to the spinning block, Cancel is disabled.
void showWaiting(QPushButton *ok, QPushButton *cancel, QWidget *loadingBlock, SpinIconWidget *spin);

} // namespace DialogStyles
} // namespace UiKit
