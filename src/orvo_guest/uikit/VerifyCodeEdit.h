#pragma once

// An input for a numeric verification code: a row of one-digit boxes with an
// underline each. Typing moves the focus on, Backspace moves it back, a paste
// into the first box spreads a whole code over the row, and the full code is
// reported once the last box is filled.
//
//   auto *code = new UiKit::VerifyCodeEdit(6, page);
//   connect(code, &UiKit::VerifyCodeEdit::codeInputFinished, page, &Page::submit);
//
// GUI thread only.

#include <vector>

#include <QLineEdit>
#include <QWidget>

namespace UiKit {

// One box of the row: at most one digit.
class CodeLineEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit CodeLineEdit(QWidget *parent = nullptr);
    ~CodeLineEdit() override;

    // Whether this box handles the paste shortcut itself (the first box only),
    // and how many digits a pasted code must have to be taken.
    bool pasteEnabled = false;
    int pasteLength = 6;

signals:
    void pressBackspace(const QString &text);
    void sigPaste(const QString &text);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
};

class VerifyCodeEdit : public QWidget {
    Q_OBJECT
public:
    explicit VerifyCodeEdit(int codeCount, QWidget *parent = nullptr);
    ~VerifyCodeEdit() override;

    QString getCode() const;
    bool isCodeComplete() const;
    void clearCode();
    void textEdited(int index, const QString &text);
    void onPressBackspace(int index, const QString &text);

    const std::vector<CodeLineEdit *> &boxes() const { return vctEdit_; }

signals:
    void codeInputFinished(const QString &text);
    void sigDeleteCode();

private slots:
    void onPasteText(const QString &text);

private:
    void createCodeEdits();

    std::vector<CodeLineEdit *> vctEdit_;
    int codeCount_ = 0;
};

} // namespace UiKit
