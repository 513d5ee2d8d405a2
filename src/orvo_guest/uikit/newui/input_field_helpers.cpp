/*
 * Supplies the stateless parts from which input fields are put together: a background for each
 * state, a line edit with its colours, two small buttons and a paste filter. Each widget made here
 * gets the given parent, which owns it, while showing, placing and connecting it is left to the
 * caller.
 */
#include "orvo_guest/uikit/newui/input_field_helpers.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QRegularExpression>

#include "orvo_guest/common/help.h"
#include "orvo_guest/uikit/newui/svg_push_button.h"

namespace UiKit {

QString inputBackgroundImage(int state) {
    switch (state) {
    case InputHover:
        return ":/OrvoGuest/resource/images/alldevice/lineedit_bk_hover.svg";
    case InputFocused:
        return ":/OrvoGuest/resource/images/alldevice/lineedit_bk_clicked.svg";
    case InputDisabled:
        return ":/OrvoGuest/resource/images/alldevice/lineedit_bk_disabled.svg";
    default:
        return ":/OrvoGuest/resource/images/alldevice/lineedit_bk_normal.svg";
    }
}

// Stretches the drawing without distorting its rounded ends: both ends keep a width of 8 logical
// pixels, and a single column is widened to fill the gap. For 200x32 at ratio 1.5 the image is
// 300x48, each end is 12 wide, the column is taken at x 14 and the middle becomes 276.
QPixmap createInputBackgroundPixmap(int state, const QSize &size, double ratio) {
    const double w = size.width() * ratio;
    const double h = size.height() * ratio;
    const QPixmap svg = Common::renderSvgToPixmap(ratio, QSize(170, 32), inputBackgroundImage(state));
    QImage source = svg.toImage();
    const int sw = source.width();
    const int sh = source.height();
    const double c = 8 * ratio;
    const int ci = static_cast<int>(c);

    QImage image(static_cast<int>(w), static_cast<int>(h), QImage::Format_ARGB32_Premultiplied);
    // An empty size gives a null image, which cannot be painted on.
    if (image.isNull()) {
        return QPixmap();
    }
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // A new QImage holds undefined pixels. Source mode overwrites them, alpha included, whereas
    // blending transparent over them would change nothing.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(image.rect(), Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    if (sw > 0 && sh > 0) {
        // Slices inherit the source's ratio, so it is reset to let everything below count in real
        // pixels.
        source.setDevicePixelRatio(1.0);
        const QImage left = source.copy(0, 0, ci, sh);
        const QImage column = source.copy(static_cast<int>(c + 2), 0, 1, sh);
        const QImage right = source.copy(static_cast<int>(sw - c), 0, ci, sh);
        const int middle = static_cast<int>(w - 2 * c);
        const int ih = static_cast<int>(h);
        painter.drawImage(QRect(0, 0, ci, ih), left);
        // Narrow fields have no middle: 10 pixels at ratio 1 gives 10 - 16 = -6, and only the ends
        // are drawn, overlapping.
        if (middle > 0) {
            const QImage stretched = column.scaled(middle, sh, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            painter.drawImage(QRect(ci, 0, middle, ih), stretched);
        }
        painter.drawImage(QRect(static_cast<int>(w - c), 0, ci, ih), right);
    }
    painter.end();
    QPixmap result = QPixmap::fromImage(image);
    // Tags the pixmap so that 300 real pixels are drawn as 200 logical ones at ratio 1.5.
    result.setDevicePixelRatio(ratio);
    return result;
}

QString inputTextStyle(bool enabled) {
    return QString("QLineEdit{font-family:\"Microsoft YaHei UI\";font-size:14px;color:%1;border:none;}")
        .arg(enabled ? "rgba(0,0,0,230)" : "rgba(0,0,0,89)");
}

QLineEdit *createFieldLineEdit(QWidget *parent, QObject *filter, int maxLength, const QString &placeholder) {
    auto *lineEdit = new QLineEdit(parent);
    lineEdit->setFocusPolicy(Qt::StrongFocus);
    // This also removes the menu's Paste entry, which pasteDigitsOnly() would not see.
    lineEdit->setContextMenuPolicy(Qt::NoContextMenu);
    lineEdit->installEventFilter(filter);
    lineEdit->setStyleSheet(inputTextStyle(true));
    lineEdit->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Zero or a negative length keeps QLineEdit's default limit.
    if (maxLength > 0) {
        lineEdit->setMaxLength(maxLength);
    }
    setPlaceholderColor(lineEdit, QColor(0, 0, 0, 115));
    lineEdit->setPlaceholderText(placeholder);
    return lineEdit;
}

SvgPushButton *createFieldClearButton(QWidget *parent) {
    auto *button = new SvgPushButton(parent);
    button->setImage("alldevice/lineedit_close", true);
    button->setFixedSize(24, 20);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    button->hide();
    return button;
}

SvgPushButton *createFieldDropButton(QWidget *parent) {
    auto *button = new SvgPushButton(parent);
    button->setImage("remoteassist/show_combox", true);
    button->setFixedSize(24, 20);
    button->setFocusPolicy(Qt::ClickFocus);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return button;
}

void setPlaceholderColor(QLineEdit *lineEdit, const QColor &color) {
    QPalette palette = lineEdit->palette();
    palette.setBrush(QPalette::Active, QPalette::PlaceholderText, QBrush(color));
    lineEdit->setPalette(palette);
}

// Returns true when the key was consumed, so the caller must then stop the event or the text is
// pasted twice. Fields without a validator keep the normal paste.
bool pasteDigitsOnly(QLineEdit *lineEdit, QEvent *event) {
    if (event->type() != QEvent::KeyPress || !lineEdit->validator()) {
        return false;
    }
    auto *key = static_cast<QKeyEvent *>(event);
    const bool ctrlV = key->key() == Qt::Key_V && (key->modifiers() & Qt::ControlModifier);
    const bool shiftInsert = key->key() == Qt::Key_Insert && (key->modifiers() & Qt::ShiftModifier);
    if (!ctrlV && !shiftInsert) {
        return false;
    }
    QString text = QGuiApplication::clipboard() ? QGuiApplication::clipboard()->text() : QString();
    static const QRegularExpression notDigit("[^0-9]");
    // A clipboard of "12-34 ab" becomes "1234". insert() then replaces any selection and still
    // applies the validator and the maximum length.
    text.remove(notDigit);
    lineEdit->insert(text);
    key->accept();
    return true;
}

} // namespace UiKit
