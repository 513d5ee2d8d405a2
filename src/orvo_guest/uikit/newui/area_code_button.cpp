/*
 * Shows a phone area code with an icon after it, swaps the icon with the mouse state and emits
 * btnClicked for a left release inside. Image swaps go through load, which also keeps the path
 * that shownImage returns. setAreaCode positions both children, so the constructor calls it once
 * they exist.
 */
#include "orvo_guest/uikit/newui/area_code_button.h"

#include <QLabel>
#include <QMouseEvent>
#include <QSvgWidget>

#include "orvo_guest/common/help.h"

namespace UiKit {

AreaCodeButton::AreaCodeButton(QWidget *parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    normalImage_ = ":/OrvoGuest/resource/images/history_phone_normal.svg";
    hoverImage_ = ":/OrvoGuest/resource/images/history_phone_hover.svg";
    clickedImage_ = ":/OrvoGuest/resource/images/history_phone_clicked.svg";
    codeLabel_ = new QLabel(this);
    codeLabel_->setAlignment(Qt::AlignLeft | Qt::AlignHCenter);
    codeLabel_->setStyleSheet("font-family:Microsoft YaHei UI;font-size:14px;font-weight:400;color:#606266;");
    phoneIcon_ = new QSvgWidget(this);
    phoneIcon_->setAttribute(Qt::WA_TransparentForMouseEvents);
    load(normalImage_);
    phoneIcon_->setFixedSize(Common::scaled(24), Common::scaled(24));
    phoneIcon_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAreaCode("+86");
    setFixedSize(Common::scaled(68), Common::scaled(24));
}

void AreaCodeButton::load(const QString &path) {
    phoneIcon_->load(path);
    shown_ = path;
}

void AreaCodeButton::setAreaCode(const QString &code) {
    // 86 and +86 both show as +86, the form isDefaultAreaCode compares with; an empty code shows a
    // bare +.
    codeLabel_->setText(code.startsWith('+') ? code : "+" + code);
    int w = Common::getTextWidth(codeLabel_->text(), 16, 50);
    // Rounds the width up to a multiple of 4, so 33 becomes 36 and 36 stays; the icon then starts
    // right where the label ends.
    w = (w + 3) / 4 * 4;
    codeLabel_->setGeometry(0, 2, w, Common::scaled(24));
    phoneIcon_->move(w, 0);
}

bool AreaCodeButton::isDefaultAreaCode() const {
    return codeLabel_->text() == "+86";
}

bool AreaCodeButton::event(QEvent *e) {
    switch (e->type()) {
    case QEvent::MouseButtonPress:
        if (static_cast<QMouseEvent *>(e)->button() == Qt::LeftButton) {
            load(clickedImage_);
        }
        break;
    case QEvent::MouseButtonRelease: {
        auto *me = static_cast<QMouseEvent *>(e);
        // A press that is dragged off and released outside is no click.
        if (me->button() == Qt::LeftButton && rect().contains(me->pos())) {
            emit btnClicked();
        }
        break;
    }
    case QEvent::Enter:
        load(hoverImage_);
        return true;
    case QEvent::Leave:
        load(normalImage_);
        return true;
    default:
        break;
    }
    return QWidget::event(e);
}

} // namespace UiKit
