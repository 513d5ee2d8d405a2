/*
 * Builds a 448 px wide error box with an icon, a title, a text and one button, and reports the
 * button through sigCloseWindow(). The constructor creates the widgets in setupUi() and then
 * replaces the texts set there with string table entries. setMessage() lays the box out again for
 * other texts, hiding an empty one and fitting the height.
 */
#include "orvo_guest/uikit/error_message_box.h"

#include <QLabel>
#include <QMetaObject>
#include <QPushButton>

#include "orvo_guest/uikit/newui/dialog_styles.h"
#include "orvo_guest/uikit/newui/svg_label.h"
#include "xbase/string_table.h"

namespace UiKit {

namespace {

constexpr int kErrorBoxWidth = 448;

QString text(const char16_t *key) {
    return QString::fromStdU16String(StringTable::getString(key));
}

} // namespace

ErrorMessageBox::ErrorMessageBox(QWidget *parent) : QWidget(parent) {
    // Has to run first, since the lines below use the widgets it creates.
    setupUi();
    setObjectName("ErrorMessageBox");
    connect(cancelBtn_, &QPushButton::clicked, this, &ErrorMessageBox::onCancelClicked);
    iconLabel_->setImage("alldevice/error_icon", false, QMargins());
    titleLabel_->setText(text(u"NEW_UI_OPERATE_FAILED_TITLE"));
    contentLabel_->setText(text(u"NEW_UI_OPERATE_FAILED_CONTENT"));
    cancelBtn_->setText(text(u"NEW_UI_OPERATE_FAILED_BTN"));
}

ErrorMessageBox::~ErrorMessageBox() = default;

void ErrorMessageBox::setupUi() {
    if (objectName().isEmpty()) {
        setObjectName("ErrorMessageBoxClass");
    }
    resize(kErrorBoxWidth, 170);
    contentLabel_ = new QLabel(this);
    contentLabel_->setObjectName("contentLabel");
    contentLabel_->setGeometry(76, 56, 348, 20);
    contentLabel_->setStyleSheet(DialogStyles::textLabel());
    contentLabel_->setWordWrap(true);
    titleLabel_ = new QLabel(this);
    titleLabel_->setObjectName("titleLabel");
    titleLabel_->setGeometry(76, 24, 348, 24);
    titleLabel_->setStyleSheet(DialogStyles::titleLabel());
    cancelBtn_ = DialogStyles::addButton(this, "cancelBtn", QRect(228, 114, 196, 32), false);
    iconLabel_ = new Svglabel(this);
    iconLabel_->setObjectName("iconLabel");
    iconLabel_->setGeometry(24, 24, 36, 36);
    iconLabel_->setStyleSheet(QString());

    setWindowTitle(tr("ErrorMessageBox"));
    contentLabel_->setText(tr("Please check the network status or try again"));
    titleLabel_->setText(tr("Operation failure"));
    cancelBtn_->setText(tr("Got it."));
    QMetaObject::connectSlotsByName(this);
}

void ErrorMessageBox::setMessage(const QString &title, const QString &content) {
    int y = 24;
    const bool hasTitle = !title.isEmpty();
    if (hasTitle) {
        titleLabel_->setText(title);
        titleLabel_->show();
        y = titleLabel_->height() + 24;
    } else {
        titleLabel_->hide();
    }
    bool shortContent = false;
    if (!content.isEmpty()) {
        if (hasTitle) {
            y += 8;
        }
        // The width is fixed before adjustSize(), so the text wraps at 348 and only the height
        // varies.
        contentLabel_->setFixedWidth(348);
        contentLabel_->setText(DialogStyles::paragraph(content, DialogStyles::kTextColour));
        contentLabel_->adjustSize();
        contentLabel_->show();
        shortContent = contentLabel_->height() <= 20;
        // A single line without a title sits level with the icon: 20 px of text at 32 and the 36
        // px icon placed at 24 both centre on 42.
        if (!hasTitle && shortContent) {
            y = 32;
        }
        contentLabel_->move(contentLabel_->x(), y);
        y += contentLabel_->height();
    } else {
        contentLabel_->hide();
    }
    const int bottom = !hasTitle && shortContent ? 112 : 104;
    // With a 24 px title and 20 px of content, y is 24 + 24 + 8 + 20 = 76, the box is 180 high and
    // the button sits at 124, its 32 px leaving 24 below. The same content without a title gives
    // 52 + 112 = 164.
    setFixedSize(kErrorBoxWidth, y + bottom);
    cancelBtn_->move(cancelBtn_->x(), y + bottom - 56);
}

void ErrorMessageBox::onCancelClicked() {
    // The box does not close itself; that is left to whoever receives the signal.
    emit sigCloseWindow();
}

} // namespace UiKit
