#pragma once

// The kit's one-line input form: a title, a field with a character limit and
// a live "length/limit" counter, a notice naming the limit, and OK and Cancel.
// OK (or Return/Enter, which submits only what OK would) switches the box into
// a saving state with a spinner and emits the text; the box stays open.
//
//   auto *box = new UiKit::InputMessageBox;
//   box->setInputContent(tr("Rename"), currentName, 40, tr("Save"));
//   connect(box, &UiKit::InputMessageBox::sigInputedText, owner, &Owner::rename);
//   connect(box, &UiKit::InputMessageBox::sigCloseWindow, host, &QWidget::close);
//
// GUI thread only. The box only emits; its host closes and deletes it.

#include <QWidget>

class QKeyEvent;
class QLabel;
class QPushButton;

namespace UiKit {

class LineEditWidget;
class SpinIconWidget;

class InputMessageBox : public QWidget {
    Q_OBJECT
public:
    explicit InputMessageBox(QWidget *parent = nullptr);
    ~InputMessageBox() override;

    void setInputContent(const QString &title, const QString &text, int maxLength, const QString &okText);
    void setInputPattern(const QString &pattern, bool upperCase);
    void updateCharCount(int length);
    void closeWindow();

    bool isSaving() const { return saving_; }
    int maxLength() const { return maxLength_; }
    QLabel *titleLabel() const { return titleLabel_; }
    QLabel *noticeLabel() const { return noticeLabel_; }
    QLabel *countLabel() const { return countLabel_; }
    LineEditWidget *lineEditWidget() const { return lineEditWidget_; }
    QPushButton *okButton() const { return okBtn_; }
    QPushButton *cancelButton() const { return cancelBtn_; }
    QWidget *loadingWidget() const { return loadingWidget_; }
    SpinIconWidget *spinIconWidget() const { return spinIconWidget_; }

signals:
    void sigCloseWindow();
    void sigInputedText(const QString &text);

private slots:
    void onTextChanged(const QString &text);
    void keyPressEvent(QKeyEvent *event) override;
    void onOkClicked();
    void onCancelClicked();

private:
    void setupUi();
    void showSavingState();

    QLabel *titleLabel_ = nullptr;
    QLabel *noticeLabel_ = nullptr;
    QLabel *countLabel_ = nullptr;
    LineEditWidget *lineEditWidget_ = nullptr;
    QPushButton *okBtn_ = nullptr;
    QPushButton *cancelBtn_ = nullptr;
    QWidget *loadingWidget_ = nullptr;
    SpinIconWidget *spinIconWidget_ = nullptr;
    int maxLength_ = 0;
    bool saving_ = false;
};

} // namespace UiKit
