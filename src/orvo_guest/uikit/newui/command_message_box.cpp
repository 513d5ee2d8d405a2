/*
 * Lays out a confirmation box from fixed pixel positions. initUi creates the parts, with the
 * optional ones hidden, and setMessage then stacks title, text and check box downwards and derives
 * the height. The order of calls matters: the check box and the icon are chosen before setMessage,
 * while setCancelText belongs after it. Clicks end in signals, and closing is only requested
 * through sigCloseWindow, so the owner has to act on it.
 */
#include "orvo_guest/uikit/newui/command_message_box.h"

#include <QLabel>
#include <QPushButton>

#include "orvo_guest/common/url_config.h"
#include "orvo_guest/uikit/newui/dialog_styles.h"
#include "orvo_guest/uikit/newui/spin_icon_widget.h"
#include "orvo_guest/uikit/newui/svg_icon_check_box.h"
#include "orvo_guest/uikit/newui/svg_label.h"
#include "orvo_guest/uikit/newui/vrel_multi_line_text_edit.h"
#include "xbase/string_table.h"

namespace UiKit {

namespace {

constexpr int kCommandBoxWidth = 448;

} // namespace

CommandMessageBox::CommandMessageBox(QWidget *parent) : QWidget(parent) {
    initUi();
}

CommandMessageBox::~CommandMessageBox() = default;

void CommandMessageBox::initUi() {
    setObjectName("CommandMessageBox");
    setWindowTitle(tr("CommandMessageBox"));
    setFixedSize(kCommandBoxWidth, 184);

    titleLabel_ = new QLabel(tr("Title"), this);
    titleLabel_->setGeometry(24, 24, 400, 24);
    titleLabel_->setStyleSheet("font: 18px \"Microsoft YaHei UI\";\ncolor: rgba(0, 0, 0, 230);");

    contentLabel_ = new QLabel(tr("The maximum number of characters that can be "), this);
    contentLabel_->setGeometry(24, 60, 400, 20);
    contentLabel_->setWordWrap(true);

    okBtn_ = new QPushButton(tr("Save the changes"), this);
    // Two buttons of 196 and a gap of 8 fill the 400 px column between the 24 px margins: 24 to
    // 220 and 228 to 424.
    okBtn_->setGeometry(24, 128, 196, 32);
    okBtn_->setFocusPolicy(Qt::ClickFocus);
    okBtn_->setStyleSheet(DialogStyles::okButton());

    cancelBtn_ = new QPushButton(tr("Cancel"), this);
    cancelBtn_->setGeometry(228, 128, 196, 32);
    cancelBtn_->setStyleSheet(DialogStyles::cancelButton());

    loadingWidget_ = new QWidget(this);
    loadingWidget_->setObjectName("loadingWidget");
    loadingWidget_->setGeometry(24, 90, 196, 32);
    loadingWidget_->setAttribute(Qt::WA_StyledBackground);
    loadingWidget_->setStyleSheet(DialogStyles::loadingBlock());
    loadingWidget_->hide();
    spinIconWidget_ = new SpinIconWidget(loadingWidget_);
    // Centred in the 196 x 32 block: (196 - 24) / 2 = 86 and (32 - 24) / 2 = 4.
    spinIconWidget_->setGeometry(86, 4, 24, 24);

    titleEdit_ = new VrelMultiLineTextEdit(this);
    titleEdit_->hide();

    iconLabel_ = new Svglabel(this);
    iconLabel_->setObjectName("iconLabel");
    iconLabel_->setGeometry(24, 24, 36, 36);
    iconLabel_->hide();
    pngIconLabel_ = new PngLabel(this);
    pngIconLabel_->setObjectName("pngIconLabel");
    pngIconLabel_->setGeometry(24, 24, 36, 36);
    pngIconLabel_->hide();

    checkBox_ = new SvgIconCheckBox(this);
    checkBox_->setIcons(":/OrvoGuest/resource/images/checkbox_selected.svg",
                        ":/OrvoGuest/resource/images/checkbox_no_selected.svg");
    checkBox_->setFixedSize(400, 16);
    checkBox_->setStyleSheet("QCheckBox{background:transparent;}");
    checkBox_->hide();
}

// Returns the height of the title, from which setMessage works out the next position. The
// multi-line form puts an edit where the label stands, so setIconVisible, which moves only the
// label, has to be called earlier.
int CommandMessageBox::applyTitle(const QString &title) {
    if (!multiLineTitle_) {
        titleLabel_->setText(title);
        return titleLabel_->height();
    }
    titleLabel_->hide();
    titleEdit_->setGeometry(titleLabel_->geometry());
    titleEdit_->setStyleSheet("font-size:18px;color:rgba(0, 0, 0, 230);font-family:Microsoft YaHei UI;");
    titleEdit_->setTextFont(DialogStyles::titleFont());
    titleEdit_->setTextWidth(400);
    titleEdit_->setContentText(
        titleEdit_->elideEmbeddedText(DialogStyles::titleFont(), 4, title, titleEmbeddedText_, 400, titleMaxLines_));
    titleEdit_->show();
    return titleEdit_->height();
}

void CommandMessageBox::setMessage(const QString &title, const QString &content, const QString &confirmText) {
    titleEmpty_ = title.isEmpty();
    contentEmpty_ = content.isEmpty();
    // y is the lower edge of what has been placed so far. A 24 px title gives 48, the text goes 12
    // lower at 60, and 20 px of text end at 80, so the box becomes 184 high with its buttons at
    // 128.
    int y = 24;
    if (!titleEmpty_) {
        y = applyTitle(title) + 24;
    } else {
        titleLabel_->hide();
    }
    if (contentEmpty_) {
        contentLabel_->hide();
    } else {
        contentText_ = content;
        contentLabel_->setFixedWidth(400);
        contentLabel_->setText(DialogStyles::paragraph(content, DialogStyles::kTextColour));
        // With the width fixed at 400, the height follows the wrapped lines, and y needs that
        // height next.
        contentLabel_->adjustSize();
        if (!titleEmpty_) {
            y += 12;
        }
        contentLabel_->move(contentLabel_->x(), y);
        y += contentLabel_->height();
    }
    // The stored flag is used because isVisible would be false while the box itself is not yet
    // shown. The check box adds 12 + 16 px.
    if (checkBoxShown_) {
        checkBox_->move(contentLabel_->x(), y + 12);
        y += checkBox_->height() + 12;
    }
    // Below the content come a gap of 48, the 32 px buttons and a margin of 24, 104 in all.
    setFixedSize(kCommandBoxWidth, y + 104);
    okBtn_->move(okBtn_->x(), y + 48);
    cancelBtn_->move(cancelBtn_->x(), y + 48);
    if (confirmText.isEmpty()) {
        okBtn_->hide();
    } else {
        okBtn_->setText(confirmText);
    }
    // Written on each call, so it replaces a text given to setCancelText earlier.
    cancelBtn_->setText(QString::fromStdU16String(StringTable::getString(u"STRID_CANCEL")));
    // Connected once however often the box is laid out, so each click emits once.
    connect(okBtn_, &QPushButton::clicked, this, &CommandMessageBox::onOkClicked, Qt::UniqueConnection);
    connect(cancelBtn_, &QPushButton::clicked, this, &CommandMessageBox::onCancelClicked, Qt::UniqueConnection);
}

void CommandMessageBox::setCancelText(const QString &text) {
    if (!text.isEmpty()) {
        cancelBtn_->setText(text);
        return;
    }
    cancelBtn_->hide();
    okBtn_->move(cancelBtn_->pos());
}

void CommandMessageBox::setCheckBoxText(const QString &text) {
    checkBox_->setText(text);
}

void CommandMessageBox::setCheckBoxVisible(bool visible) {
    checkBoxShown_ = visible;
    checkBox_->setVisible(visible);
}

bool CommandMessageBox::isCheckBoxChecked() const {
    return checkBox_->isChecked();
}

void CommandMessageBox::setIconPath(const QString &path) {
    iconLabel_->changeImage(path, QMargins());
}

void CommandMessageBox::setPngIconPath(const QString &path) {
    pngIconLabel_->setImage(path);
}

void CommandMessageBox::setIconVisible(bool visible, bool usePng) {
    usePngIcon_ = usePng;
    iconLabel_->setVisible(visible && !usePng);
    pngIconLabel_->setVisible(visible && usePng);
    // 76 is the icon's left edge of 24, its width of 36 and a gap of 16.
    const int x = visible ? 76 : 24;
    titleLabel_->move(x, titleLabel_->y());
    contentLabel_->move(x, contentLabel_->y());
}

void CommandMessageBox::adjustContentGeometry(int dy, int dh) {
    contentLabel_->move(contentLabel_->x(), contentLabel_->y() + dy);
    setFixedSize(kCommandBoxWidth, height() + dh);
    // Reads the new height, so the resize has to come first. 56 is the 32 px button plus the 24 px
    // margin, which matches the place setMessage gives.
    okBtn_->move(okBtn_->x(), height() - 56);
    cancelBtn_->move(cancelBtn_->x(), height() - 56);
}

void CommandMessageBox::onOkClicked() {
    if (loadingOnConfirm_) {
        // The waiting look is set before the signal, so it is in place when a directly connected
        // receiver starts its work. No close request follows in this mode; closing is up to the
        // receiver.
        enterLoadingState();
        emit sigConfirmClicked();
        return;
    }
    emit sigConfirmClicked();
    // This member is read after the receivers have run, so they must not delete the box directly.
    if (closeOnClick_) {
        emit sigCloseWindow();
    }
}

void CommandMessageBox::onCancelClicked() {
    emit sigCancelClicked();
    if (closeOnClick_) {
        emit sigCloseWindow();
    }
}

void CommandMessageBox::enterLoadingState() {
    if (!titleEmpty_) {
        titleLabel_->setStyleSheet("font-family: \"Microsoft YaHei UI\";font-size: 18px;color:rgba(0,0,0,115);");
    }
    if (!contentEmpty_) {
        // The text is rebuilt from contentText_ because the label holds the output of paragraph,
        // made with the normal colour.
        contentLabel_->setText(DialogStyles::paragraph(contentText_, DialogStyles::kGreyTextColour));
    }
    DialogStyles::showWaiting(okBtn_, cancelBtn_, loadingWidget_, spinIconWidget_);
}

} // namespace UiKit
