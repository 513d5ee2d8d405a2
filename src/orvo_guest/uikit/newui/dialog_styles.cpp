/*
 * Supplies style sheet strings for dialog forms and builds the parts that wear them. A form
 * creates its buttons with `addButton` and its spinner block with `addLoadingBlock`, then passes
 * them all to `showWaiting` when the caller starts work. No state is kept here apart from the
 * shared title font, so the form holds the pointers and has to undo the waiting state itself.
 */
#include "orvo_guest/uikit/newui/dialog_styles.h"

#include <QPushButton>

#include "orvo_guest/uikit/newui/spin_icon_widget.h"

namespace UiKit {
namespace DialogStyles {

QFont titleFont() {
    // Built once; callers get copies, so the shared font never changes under them.
    static const QFont font = [] {
        QFont f(QStringLiteral("Microsoft YaHei UI"));
        f.setPixelSize(18);
        // 50 is `QFont::Normal` on the 0 to 99 weight scale.
        f.setWeight(50);
        return f;
    }();
    return font;
}

// The order of the rules matters: a pressed button is also hovered, and of two equally specific
// rules the later one wins, so `:pressed` must follow `:hover`. Both keep the same blue and only
// lower its alpha, from 255 to 204 and 166.
QString okButton() {
    return QStringLiteral(
        "QPushButton{color:rgba(255, 255, 255, 255);background-color:rgba(58, 123, 252, 255);"
        "border:1px solid rgba(255, 255, 255, 20);border-bottom:1px solid rgba(0, 0, 0, 102);border-radius:4px;"
        "font:14px \"Microsoft YaHei UI\";}"
        "QPushButton:focus{outline:none;}"
        "QPushButton:hover{color:rgba(255, 255, 255, 255);background-color:rgba(58, 123, 252, 204);"
        "border:1px solid rgba(0, 0, 0, 20);border-bottom:1px solid rgba(0, 0, 0, 102);}"
        "QPushButton:pressed{color:rgba(255, 255, 255, 230);background-color:rgba(58, 123, 252, 166);"
        "border:1px solid rgba(255, 255, 255, 20);}"
        "QPushButton:disabled{color:rgba(255, 255, 255, 230);background-color:rgba(0, 0, 0, 51);border:none;}");
}

QString cancelButton() {
    return QStringLiteral(
        "QPushButton{color:rgba(0, 0, 0, 230);background-color:rgba(255, 255, 255, 245);"
        "border:1px solid rgba(0, 0, 0, 20);border-bottom:1px solid rgba(0, 0, 0, 77);border-radius:4px;"
        "font:14px \"Microsoft YaHei UI\";}"
        "QPushButton:focus{outline:none;}"
        "QPushButton:hover{color:rgba(0, 0, 0, 230);background-color:rgba(218, 218, 218, 230);"
        "border:1px solid rgba(0, 0, 0, 20);border-bottom:1px solid rgba(0, 0, 0, 77);}"
        "QPushButton:pressed{color:rgba(0, 0, 0, 179);background-color:rgba(218, 218, 218, 77);"
        "border:1px solid rgba(0, 0, 0, 26);}"
        "QPushButton:disabled{color:rgba(0, 0, 0, 115);background-color:rgba(218, 218, 218, 77);"
        "border:1px solid rgba(0, 0, 0, 15);}");
}

// The object name in the selector keeps the fill and border off child widgets such as the spinner;
// a block with another name gets no style.
QString loadingBlock() {
    return QStringLiteral("QWidget#loadingWidget{background-color:rgba(58, 123, 252, 204);"
                          "border:1px solid rgba(255, 255, 255, 20);border-radius:4px;}");
}

QString titleLabel() {
    return QStringLiteral("font:18px \"Microsoft YaHei UI\";color:rgba(0, 0, 0, 230);");
}

QString textLabel() {
    return QStringLiteral("font:14px \"Microsoft YaHei UI\";color:rgba(0, 0, 0, 230);");
}

QString noticeLabel() {
    return QStringLiteral("font:12px \"Microsoft YaHei UI\";color:rgba(0, 0, 0, 115);");
}

QString greyTitleLabel() {
    return QStringLiteral("font-family:\"Microsoft YaHei UI\";font-size:18px;color:rgba(0,0,0,115);");
}

QString greyNoticeLabel() {
    return QStringLiteral("font-family:\"Microsoft YaHei UI\";font-size:12px;color:rgba(0,0,0,89);");
}

// The colour is filled in before the text is appended, so a "%1" inside the text is left alone
// instead of being replaced.
QString paragraph(const QString &text, const char *colour) {
    return QStringLiteral(
               "<p style='font-family:Microsoft YaHei UI;font-size:14px;color:%1;line-height:20px;width:100%;'>")
               .arg(QLatin1String(colour)) +
           text + QStringLiteral("</p>");
}

QPushButton *addButton(QWidget *box, const char *objectName, const QRect &geometry, bool ok) {
    auto *button = new QPushButton(box);
    button->setObjectName(objectName);
    button->setGeometry(geometry);
    // The OK button takes focus by click only, so Tab passes over it; Cancel keeps the default
    // policy.
    if (ok) {
        button->setFocusPolicy(Qt::ClickFocus);
    }
    button->setStyleSheet(ok ? okButton() : cancelButton());
    return button;
}

QWidget *addLoadingBlock(QWidget *box, const QRect &geometry, SpinIconWidget **spin) {
    auto *block = new QWidget(box);
    block->setObjectName("loadingWidget");
    block->setGeometry(geometry);
    block->setAttribute(Qt::WA_StyledBackground);
    block->setStyleSheet(loadingBlock());
    auto *icon = new SpinIconWidget(block);
    icon->setObjectName("spinIconWidget");
    // These numbers centre the 24 px spinner in a block of 196 x 32: 86 + 24 + 86 and 4 + 24 + 4.
    icon->setGeometry(86, 4, 24, 24);
    icon->setStyleSheet(QString());
    // Callers that do not need the spinner may pass null.
    if (spin) {
        *spin = icon;
    }
    return block;
}

// All four pointers must be valid. The block takes over only the position of OK, which a hidden
// widget still reports; its size stays as given to `addLoadingBlock`.
void showWaiting(QPushButton *ok, QPushButton *cancel, QWidget *loadingBlock, SpinIconWidget *spin) {
    ok->hide();
    cancel->setEnabled(false);
    spin->loadSvgImage(QSize(24, 24), "devicelist/offline_loading", true);
    loadingBlock->move(ok->pos());
    loadingBlock->show();
}

} // namespace DialogStyles
} // namespace UiKit
