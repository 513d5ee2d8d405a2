/*
 * Creates the child widgets once in the constructor and arranges them from top to bottom in
 * setContent, where a running y decides the button row and the box height. The setters for sub
 * content, check box and title mode record state that setContent reads, so they have to be called
 * before it. setContent also connects the buttons, so clicks emit nothing until its first call.
 * The click slots turn clicks into signals for the host, and by default OK switches to the waiting
 * look instead of asking to close.
 */
#include "orvo_guest/uikit/triple_command_box.h"

#include <QLabel>
#include <QMetaObject>
#include <QPushButton>

#include "orvo_guest/uikit/newui/dialog_styles.h"
#include "orvo_guest/uikit/newui/spin_icon_widget.h"
#include "orvo_guest/uikit/newui/svg_icon_check_box.h"
#include "orvo_guest/uikit/newui/vrel_multi_line_text_edit.h"
#include "xbase/string_table.h"

namespace UiKit {

namespace {

constexpr int kTripleBoxWidth = 472;
constexpr int kTextWidth = 400;

} // namespace

TripleCommandBox::TripleCommandBox(QWidget *parent) : QWidget(parent) {
    setupUi();
    setObjectName("TripleCommandBox");
    loadingWidget_->hide();

    titleEdit_ = new VrelMultiLineTextEdit(this);
    titleEdit_->hide();

    checkBox_ = new SvgIconCheckBox(this);
    checkBox_->setFixedSize(kTextWidth, 16);
    checkBox_->setIcons(":/OrvoGuest/resource/images/file_transfer_item_checked_normal.svg",
                        ":/OrvoGuest/resource/images/file_transfer_item_unchecked_normal.svg");
    checkBox_->update();
    styleCheckBox(checkBox_);
    connect(checkBox_, &QCheckBox::toggled, this, &TripleCommandBox::sigCheckBoxtoggled);
    checkBox_->hide();

    subContentLabel_ = new QLabel(this);
    subContentLabel_->setObjectName("subContentLabel");
    subContentLabel_->setStyleSheet(QString());
    subContentLabel_->setWordWrap(true);
    subContentLabel_->hide();
}

TripleCommandBox::~TripleCommandBox() = default;

void TripleCommandBox::setupUi() {
    if (objectName().isEmpty()) {
        setObjectName("TripleCommandBoxClass");
    }
    resize(kTripleBoxWidth, 191);
    titleLabel_ = new QLabel(this);
    titleLabel_->setObjectName("titleLabel");
    titleLabel_->setGeometry(24, 24, kTextWidth, 24);
    titleLabel_->setStyleSheet(DialogStyles::titleLabel());
    contentLabel_ = new QLabel(this);
    contentLabel_->setObjectName("contentLabel");
    contentLabel_->setGeometry(24, 60, kTextWidth, 20);
    contentLabel_->setStyleSheet(QString());
    contentLabel_->setWordWrap(true);
    // The three buttons are 136 wide with 8 between them, at x = 24, 168 and 312. The last ends at
    // 448, which leaves a margin of 24 in the 472 wide box, as on the left.
    okBtn_ = DialogStyles::addButton(this, "okBtn", QRect(24, 128, 136, 32), true);
    cancelBtn_ = DialogStyles::addButton(this, "cancelBtn", QRect(312, 128, 136, 32), false);
    loadingWidget_ = DialogStyles::addLoadingBlock(this, QRect(24, 90, 136, 32), &spinIconWidget_);
    doneBtn_ = DialogStyles::addButton(this, "doneBtn", QRect(168, 128, 136, 32), false);

    setWindowTitle(tr("TripleCommandBox"));
    titleLabel_->setText(tr("Title"));
    contentLabel_->setText(tr("The maximum number of characters that can be "));
    okBtn_->setText(tr("Save the changes"));
    cancelBtn_->setText(tr("Cancel"));
    doneBtn_->setText(tr("Done"));
    QMetaObject::connectSlotsByName(this);
}

QFont TripleCommandBox::titleFont() {
    return DialogStyles::titleFont();
}

void TripleCommandBox::styleCheckBox(QWidget *checkBox) {
    checkBox->setStyleSheet("QCheckBox{background:transparent;}");
}

void TripleCommandBox::setCheckBoxVisible(bool visible) {
    // Kept apart from the widget's own visibility, because a child of a box that is not yet shown
    // reports itself as invisible and setContent must still reserve its row.
    checkBoxVisible_ = visible;
    checkBox_->setVisible(visible);
}

void TripleCommandBox::setCheckBoxText(const QString &text) {
    checkBox_->setText(text);
}

int TripleCommandBox::layoutTitle(const QString &title) {
    if (!multiLineTitle_) {
        titleLabel_->setText(title);
        titleLabel_->show();
        return titleLabel_->height();
    }
    titleLabel_->hide();
    // Takes over the label's place, so both kinds of title start at the same point.
    titleEdit_->setGeometry(titleLabel_->geometry());
    titleEdit_->setStyleSheet("font-size:18px;color:rgba(0, 0, 0, 230);font-family:Microsoft YaHei UI;");
    titleEdit_->setTextFont(titleFont());
    titleEdit_->setTextWidth(titleWidth());
    titleEdit_->setContentText(
        titleEdit_->elideEmbeddedText(titleFont(), 4, title, titleElidePart_, titleWidth(), titleMaxLines_));
    titleEdit_->show();
    return titleEdit_->height();
}

void TripleCommandBox::setContent(const QString &title, const QString &content, const QString &okText,
                                  const QString &doneText) {
    titleEmpty_ = title.isEmpty();
    contentEmpty_ = content.isEmpty();
    // A one-line title of height 24 moves y to 48, and the gap of 12 puts the content at 60.
    // Content 20 high ends at 80, so the buttons sit at 128 in a box 184 high. Without a title the
    // content starts at 24.
    int y = 24;
    if (!titleEmpty_) {
        y = layoutTitle(title) + 24;
    } else {
        titleLabel_->hide();
        titleEdit_->hide();
    }
    if (contentEmpty_) {
        contentLabel_->hide();
    } else {
        // Keeps the text as it was given, so showLoadingState can wrap it again in grey.
        content_ = content;
        if (!titleEmpty_) {
            y += 12;
        }
        // The width is fixed before adjustSize, so longer text wraps and grows downwards; the
        // resulting height then moves y on.
        contentLabel_->setFixedWidth(kTextWidth);
        contentLabel_->setText(DialogStyles::paragraph(content, DialogStyles::kTextColour));
        contentLabel_->adjustSize();
        contentLabel_->move(contentLabel_->x(), y);
        contentLabel_->show();
        y += contentLabel_->height();
    }
    if (subContent_.isEmpty()) {
        subContentLabel_->hide();
    } else {
        y += 12;
        subContentLabel_->setFixedWidth(kTextWidth);
        subContentLabel_->setText(DialogStyles::paragraph(subContent_, DialogStyles::kTextColour));
        subContentLabel_->adjustSize();
        subContentLabel_->move(contentLabel_->x(), y);
        subContentLabel_->show();
        y += subContentLabel_->height();
    }
    if (checkBoxVisible_) {
        // With y at 80, a check box 16 high sits at 92 and ends at 108, which moves the buttons to
        // 156 and makes the box 212 high.
        y += 12;
        checkBox_->move(contentLabel_->x(), y);
        y += checkBox_->height();
    }
    // Below the last row come a space of 48, the buttons of 32 and a margin of 24, together 104.
    // The 104 - 56 used for the buttons is that same 48.
    setFixedSize(kTripleBoxWidth, y + 104);
    for (QPushButton *button : {okBtn_, cancelBtn_, doneBtn_}) {
        button->move(button->x(), y + 104 - 56);
    }
    okBtn_->setText(okText);
    cancelBtn_->setText(QString::fromStdU16String(StringTable::getString(u"STRID_CANCEL")));
    doneBtn_->setText(doneText);
    // Once however often the box is laid out, so each click emits once.
    connect(okBtn_, &QPushButton::clicked, this, &TripleCommandBox::onOkClicked, Qt::UniqueConnection);
    connect(doneBtn_, &QPushButton::clicked, this, &TripleCommandBox::onDoneClicked, Qt::UniqueConnection);
    connect(cancelBtn_, &QPushButton::clicked, this, &TripleCommandBox::onCancelClicked, Qt::UniqueConnection);
}

void TripleCommandBox::onOkClicked() {
    if (loadingOnConfirm_) {
        // The waiting look is set before the signal, so a handler that runs at once finds it in
        // place. This branch returns without sigCloseWindow whatever closeOnClick_ says, which
        // leaves closing to the host.
        showLoadingState();
        emit sigConfirmClicked();
        return;
    }
    emit sigConfirmClicked();
    // Read after the signal, so a directly connected handler can still call setCloseOnClick(false)
    // to keep the box open, but must not delete the box before it returns.
    if (closeOnClick_) {
        emit sigCloseWindow();
    }
}

void TripleCommandBox::onDoneClicked() {
    emit sigDoneClicked();
    if (closeOnClick_) {
        emit sigCloseWindow();
    }
}

void TripleCommandBox::onCancelClicked() {
    emit sigCancelClicked();
    if (closeOnClick_) {
        emit sigCloseWindow();
    }
}

void TripleCommandBox::showLoadingState() {
    // The title's colour is in its style sheet and the content's in its rich text, so the two are
    // greyed in different ways.
    if (!titleEmpty_) {
        titleLabel_->setStyleSheet(DialogStyles::greyTitleLabel());
    }
    if (!contentEmpty_) {
        contentLabel_->setText(DialogStyles::paragraph(content_, DialogStyles::kGreyTextColour));
    }
    DialogStyles::showWaiting(okBtn_, cancelBtn_, loadingWidget_, spinIconWidget_);
}

} // namespace UiKit
