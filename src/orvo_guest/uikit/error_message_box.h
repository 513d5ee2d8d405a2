#pragma once

// The kit's "operation failed" form: an error icon, a title, a wrapped
// rich-text reason and one button asking the host to close the box.
//
//   auto *box = new UiKit::ErrorMessageBox;
//   box->setMessage(tr("Rename failed"), reason.toHtmlEscaped());
//   content->showMessageWindow(box, false, 0);      // or any other host
//   connect(box, &UiKit::ErrorMessageBox::sigCloseWindow, host, &QWidget::close);
//
// GUI thread only. The box only emits; its host closes and deletes it.

#include <QWidget>

class QLabel;
class QPushButton;

namespace UiKit {

class Svglabel;

class ErrorMessageBox : public QWidget {
    Q_OBJECT
public:
    explicit ErrorMessageBox(QWidget *parent = nullptr);
    ~ErrorMessageBox() override;

    // The content is rich text: escape names and paths inserted into it.
    void setMessage(const QString &title, const QString &content);

    QLabel *titleLabel() const { return titleLabel_; }
    QLabel *contentLabel() const { return contentLabel_; }
    QPushButton *cancelButton() const { return cancelBtn_; }
    Svglabel *iconLabel() const { return iconLabel_; }

signals:
    void sigCloseWindow();

private slots:
    void onCancelClicked();

private:
    void setupUi();

    QLabel *contentLabel_ = nullptr;
    QLabel *titleLabel_ = nullptr;
    QPushButton *cancelBtn_ = nullptr;
    Svglabel *iconLabel_ = nullptr;
};

} // namespace UiKit
