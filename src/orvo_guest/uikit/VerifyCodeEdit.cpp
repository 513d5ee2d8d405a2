/*
 * Shows a row of one-digit boxes for typing or pasting a verification code. Each box turns its key
 * events into signals, and the row answers them by moving the focus, clearing boxes and emitting
 * codeInputFinished with the joined digits. A box carries its position in the "index" property,
 * which must match its place in vctEdit_ because the handlers use it to find the neighbours.
 * Typing runs through textEdited, while a paste fills the boxes in code and reports the end
 * itself.
 */
#include "orvo_guest/uikit/VerifyCodeEdit.h"

#include <QClipboard>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QRegExpValidator>
#include <QRegularExpression>

#include "base/log/log.h"
#include "orvo_guest/common/help.h"

namespace UiKit {

CodeLineEdit::CodeLineEdit(QWidget *parent) : QLineEdit(parent) {
    setValidator(new QRegExpValidator(QRegExp("[0-9]", Qt::CaseSensitive, QRegExp::RegExp), this));
    setFixedWidth(Common::scaled(40));
    setMaxLength(1);
    // A zero-width placeholder keeps the caret centred in an empty box.
    setPlaceholderText(QString(QChar(0x200B)));
    setAlignment(Qt::AlignCenter);
    setContextMenuPolicy(Qt::NoContextMenu);
    setStyleSheet("QLineEdit{color:#000;font-family:\"Microsoft YaHei UI\";font-size:20px;font-style:normal;"
                  "font-weight:700;line-height:28px;border:none;background:transparent;}");
}

CodeLineEdit::~CodeLineEdit() = default;

void CodeLineEdit::keyPressEvent(QKeyEvent *event) {
    // Boxes without pasteEnabled leave the paste to QLineEdit, where the validator and the length
    // of 1 apply.
    if (!event->matches(QKeySequence::Paste) || !pasteEnabled) {
        QLineEdit::keyPressEvent(event);
        return;
    }
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!clipboard) {
        return;
    }
    QString text = clipboard->text(QClipboard::Clipboard);
    // Codes are often copied in groups: "123 456" becomes "123456" and fits a row of six.
    text.remove(' ');
    static const QRegularExpression digits("^[0-9]+$");
    // A code that does not fit the row exactly would be half shown: refuse it.
    if (text.size() == pasteLength && digits.match(text).hasMatch()) {
        emit sigPaste(text);
    }
}

// On release the press has already been handled, so text() is what remains after the deletion. An
// empty text lets the row step back from a box that had nothing to delete.
void CodeLineEdit::keyReleaseEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Backspace) {
        emit pressBackspace(text());
        return;
    }
    QWidget::keyReleaseEvent(event);
}

VerifyCodeEdit::VerifyCodeEdit(int codeCount, QWidget *parent) : QWidget(parent), codeCount_(codeCount) {
    setAttribute(Qt::WA_TranslucentBackground);
    createCodeEdits();
}

VerifyCodeEdit::~VerifyCodeEdit() = default;

void VerifyCodeEdit::createCodeEdits() {
    int x = 0;
    for (int i = 0; i < codeCount_; ++i) {
        auto *box = new CodeLineEdit(this);
        // The first box alone takes a whole code, and only one as long as the row.
        if (i == 0) {
            box->pasteEnabled = true;
            box->pasteLength = codeCount_;
            connect(box, &CodeLineEdit::sigPaste, this, &VerifyCodeEdit::onPasteText);
        }
        vctEdit_.push_back(box);
        box->setProperty("index", i);
        box->move(x, 0);

        auto *line = new QFrame(this);
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Plain);
        line->setLineWidth(Common::scaled(2));
        line->setFixedSize(Common::scaled(40), Common::scaled(2));
        line->setStyleSheet("background-color: rgba(0, 0, 0, 0.1); border: none;");
        line->move(box->x(), box->y() + Common::scaled(32));

        connect(box, &QLineEdit::textEdited, this,
                [this, box](const QString &text) { textEdited(box->property("index").toInt(), text); });
        connect(box, &CodeLineEdit::pressBackspace, this,
                [this, box](const QString &text) { onPressBackspace(box->property("index").toInt(), text); });
        // textChanged also fires when code changes a box, so clearCode and onPressBackspace emit
        // sigDeleteCode once for every filled box they empty.
        connect(box, &QLineEdit::textChanged, this, [this](const QString &text) {
            if (text.isEmpty()) {
                emit sigDeleteCode();
            }
        });
        x += box->width() + Common::scaled(16);
    }
}

// Empty boxes leave no gap: "1", "" and "3" give "13", so positions cannot be read back from the
// result.
QString VerifyCodeEdit::getCode() const {
    QString code;
    for (const CodeLineEdit *box : vctEdit_) {
        code += box->text();
    }
    return code;
}

bool VerifyCodeEdit::isCodeComplete() const {
    for (const CodeLineEdit *box : vctEdit_) {
        if (box->text().isEmpty()) {
            return false;
        }
    }
    return true;
}

void VerifyCodeEdit::clearCode() {
    for (CodeLineEdit *box : vctEdit_) {
        box->clear();
    }
    if (vctEdit_.size() >= 2) {
        vctEdit_.front()->setFocus();
    }
}

// A digit moves the focus right and a deletion moves it left. The target's content is selected so
// that the next digit replaces it, since a box holds one character.
void VerifyCodeEdit::textEdited(int index, const QString &text) {
    const QString textCode = getCode();
    const int count = static_cast<int>(vctEdit_.size());
    if (!text.isEmpty() && index + 1 < count) {
        vctEdit_[index + 1]->setFocus();
        vctEdit_[index + 1]->selectAll();
    } else if (text.isEmpty() && index > 0) {
        vctEdit_[index - 1]->setFocus();
        vctEdit_[index - 1]->selectAll();
    }
    // The digits of a code are a secret: the log gets lengths only.
    LOG_INFO(LogModule::Global) << "text length " << text.size() << " textCode length " << textCode.size() << " index "
                                << index << " codeCount_ " << codeCount_ << " vctEdit_.size() " << count;
    // The code is finished only by an edit in the last box with all others filled; correcting a
    // digit further left in a full row emits nothing.
    if (textCode.size() == codeCount_ && index + 1 == count) {
        LOG_INFO(LogModule::Global) << "emit codeInputFinished  textCode length " << textCode.size();
        emit codeInputFinished(textCode);
    }
}

// Handles Backspace in an already empty box: the previous box gets the focus and loses its digit.
// The first box has no predecessor and is left alone.
void VerifyCodeEdit::onPressBackspace(int index, const QString &text) {
    if (text.isEmpty() && index > 0 && index < static_cast<int>(vctEdit_.size())) {
        vctEdit_[index - 1]->setFocus();
        vctEdit_[index - 1]->clear();
    }
}

void VerifyCodeEdit::onPasteText(const QString &text) {
    for (int i = 0; i < text.size() && i < static_cast<int>(vctEdit_.size()); ++i) {
        // setText does not emit textEdited, so the focus does not wander during the loop and
        // codeInputFinished is not emitted from there; the emit below is the only one for a paste.
        vctEdit_[i]->setText(text.mid(i, 1));
    }
    if (!vctEdit_.empty()) {
        vctEdit_.back()->setFocus();
    }
    emit codeInputFinished(text);
}

} // namespace UiKit
