/*
 * Builds a box that asks for one line of text and hands it to its host by signal. The constructor
 * lays out the widgets; setInputContent() fills them and connects the buttons, so it must be
 * called before the box can be used. Editing updates the counter and the OK button; OK or Enter
 * switches to the saving state and then emits the text. Cancel only emits, and closing is left to
 * the host.
 */
#include "orvo_guest/uikit/input_message_box.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>

#include "orvo_guest/uikit/newui/dialog_styles.h"
#include "orvo_guest/uikit/newui/lineeditwidget.h"
#include "orvo_guest/uikit/newui/spin_icon_widget.h"
#include "xbase/string_table.h"

namespace UiKit {

namespace {

QString tableText(const char16_t *key) {
    return QString::fromStdU16String(StringTable::getString(key));
}

} // namespace

InputMessageBox::InputMessageBox(QWidget *parent) : QWidget(parent) {
    setupUi();
    // Replaces the name that setupUi() gives to an unnamed box.
    setObjectName("InputMessageBox");
    loadingWidget_->hide();
}

InputMessageBox::~InputMessageBox() = default;

void InputMessageBox::setupUi() {
    if (objectName().isEmpty()) {
        setObjectName("InputMessageBoxClass");
    }
    resize(448, 220);
    titleLabel_ = new QLabel(this);
    titleLabel_->setObjectName("titleLabel");
    titleLabel_->setGeometry(24, 24, 400, 24);
    titleLabel_->setStyleSheet(DialogStyles::titleLabel());
    noticeLabel_ = new QLabel(this);
    noticeLabel_->setObjectName("noticeLabel");
    noticeLabel_->setGeometry(24, 100, 350, 16);
    noticeLabel_->setStyleSheet(DialogStyles::noticeLabel());
    countLabel_ = new QLabel(this);
    countLabel_->setObjectName("countLabel");
    countLabel_->setGeometry(384, 100, 40, 16);
    countLabel_->setStyleSheet(DialogStyles::noticeLabel());
    countLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    lineEditWidget_ = new LineEditWidget(this);
    lineEditWidget_->setObjectName("lineEditWidget");
    lineEditWidget_->setGeometry(24, 60, 400, 32);
    okBtn_ = DialogStyles::addButton(this, "okBtn", QRect(24, 164, 196, 32), true);
    cancelBtn_ = DialogStyles::addButton(this, "cancelBtn", QRect(228, 164, 196, 32), false);
    loadingWidget_ = DialogStyles::addLoadingBlock(this, QRect(24, 130, 196, 32), &spinIconWidget_);

    setWindowTitle(tr("InputMessageBox"));
    // The label and button texts from here on last only until setInputContent() replaces them; %1
    // stays unfilled until then.
    titleLabel_->setText(tr("Title"));
    noticeLabel_->setText(tr("The maximum number of characters that can be input is %1"));
    countLabel_->setText(tr("40/40"));
    okBtn_->setText(tr("Save the changes"));
    cancelBtn_->setText(tr("Cancel"));
    // Runs after the children are named, because it finds them by object name.
    QMetaObject::connectSlotsByName(this);
}

void InputMessageBox::setInputContent(const QString &title, const QString &initialText, int maxLength,
                                      const QString &okText) {
    maxLength_ = maxLength;
    noticeLabel_->setText(tableText(u"NEW_UI_INPUT_MAX_CHAR").arg(maxLength));
    titleLabel_->setText(title);
    if (lineEditWidget_->input() == nullptr) {
        // The field builds its inner edit once; a second call only refills it.
        lineEditWidget_->init(400, maxLength, QString(), true);
    } else {
        // Zero or less means no limit of its own: 32767 is the QLineEdit default.
        lineEditWidget_->input()->setMaxLength(maxLength > 0 ? maxLength : 32767);
    }
    lineEditWidget_->setText(initialText);
    // Counted from the field rather than from initialText, so the counter matches what the field
    // really holds.
    updateCharCount(lineEditWidget_->getText().size());
    // OK follows the text from the start, not only from the first edit.
    okBtn_->setEnabled(!lineEditWidget_->getText().isEmpty());
    // On the first call this is connected after the text is filled in, so the counter and OK are
    // set directly above.
    connect(lineEditWidget_, &LineEditWidget::sigTextChanged, this, &InputMessageBox::onTextChanged,
            Qt::UniqueConnection);
    okBtn_->setText(okText);
    cancelBtn_->setText(tableText(u"STRID_CANCEL"));
    // Unique connections let this method be called again; a second plain one on OK would emit the
    // text twice per click.
    connect(okBtn_, &QPushButton::clicked, this, &InputMessageBox::onOkClicked, Qt::UniqueConnection);
    connect(cancelBtn_, &QPushButton::clicked, this, &InputMessageBox::onCancelClicked, Qt::UniqueConnection);
}

void InputMessageBox::setInputPattern(const QString &pattern, bool upperCase) {
    lineEditWidget_->setValidatorPattern(pattern, upperCase);
}

void InputMessageBox::onTextChanged(const QString &text) {
    updateCharCount(text.size());
    okBtn_->setEnabled(!text.isEmpty());
}

void InputMessageBox::updateCharCount(int length) {
    countLabel_->setText(QString::number(length) + "/" + QString::number(maxLength_));
}

void InputMessageBox::onOkClicked() {
    const QString value = lineEditWidget_->getText();
    // The box switches to saving before the signal goes out, so a directly connected slot already
    // finds it locked against a second Enter.
    showSavingState();
    emit sigInputedText(value);
}

void InputMessageBox::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // The keys stand for the OK button: nothing to submit while it could not be pressed.
        if (!saving_ && okBtn_->isEnabled() && !okBtn_->isHidden()) {
            onOkClicked();
        }
        // Accepted even when nothing was submitted, so the key does not travel on to the parent
        // widget.
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void InputMessageBox::onCancelClicked() {
    emit sigCloseWindow();
}

void InputMessageBox::closeWindow() {
    // Closes nothing itself; the host acts on the same signal as for Cancel.
    emit sigCloseWindow();
}

void InputMessageBox::showSavingState() {
    // Keeps the Enter keys from submitting again; no method here clears it.
    saving_ = true;
    titleLabel_->setStyleSheet(DialogStyles::greyTitleLabel());
    noticeLabel_->setStyleSheet(DialogStyles::greyNoticeLabel());
    countLabel_->setStyleSheet(DialogStyles::greyNoticeLabel());
    lineEditWidget_->setClearButtonEnabled(false);
    DialogStyles::showWaiting(okBtn_, cancelBtn_, loadingWidget_, spinIconWidget_);
}

} // namespace UiKit
