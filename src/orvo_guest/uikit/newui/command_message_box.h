#pragma once

// The kit's confirm dialog body: optional icon, a title (one line, or several
// with an embedded name shortened to fit), a rich-text paragraph, an optional
// check box and confirm and cancel buttons. Confirming can switch the box into
// a waiting state (buttons replaced by a spinner) while the caller works.
//
//   auto *box = new UiKit::CommandMessageBox(card);
//   box->setMessage(tr("Quit?"), tr("The session ends."), tr("Quit"));
//   connect(box, &UiKit::CommandMessageBox::sigConfirmClicked, ...);
//
// GUI thread only. The owning frame closes the box on sigCloseWindow.

#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;

namespace UiKit {

class PngLabel;
class SpinIconWidget;
class Svglabel;
class SvgIconCheckBox;
class VrelMultiLineTextEdit;

class CommandMessageBox : public QWidget {
    Q_OBJECT
public:
    explicit CommandMessageBox(QWidget *parent = nullptr);
    ~CommandMessageBox() override;

    void setMessage(const QString &title, const QString &content, const QString &confirmText);
    void setCancelText(const QString &text);
    void setCheckBoxText(const QString &text);
    void setCheckBoxVisible(bool visible);
    bool isCheckBoxChecked() const;
    void setIconPath(const QString &path);
    void setPngIconPath(const QString &path);
    void setIconVisible(bool visible, bool usePng);
    void setLoadingOnConfirm(bool on) { loadingOnConfirm_ = on; }
    void setCloseOnClick(bool on) { closeOnClick_ = on; }
    void setMultiLineTitle(bool on) { multiLineTitle_ = on; }
    void setTitleMaxLines(int lines) { titleMaxLines_ = lines; }
    void setTitleEmbeddedText(const QString &text) { titleEmbeddedText_ = text; }
    void adjustContentGeometry(int dy, int dh);

    // The form's parts, for the owning frames and tests.
    QLabel *titleLabel() const { return titleLabel_; }
    QLabel *contentLabel() const { return contentLabel_; }
    QPushButton *okButton() const { return okBtn_; }
    QPushButton *cancelButton() const { return cancelBtn_; }
    QWidget *loadingWidget() const { return loadingWidget_; }
    SpinIconWidget *spinIconWidget() const { return spinIconWidget_; }
    SvgIconCheckBox *checkBox() const { return checkBox_; }
    VrelMultiLineTextEdit *titleEdit() const { return titleEdit_; }

signals:
    void sigCloseWindow();
    void sigConfirmClicked();
    void sigCancelClicked();

private slots:
    void onOkClicked();
    void onCancelClicked();

private:
    void initUi();
    int applyTitle(const QString &title);
    void enterLoadingState();

    QLabel *titleLabel_ = nullptr;
    QLabel *contentLabel_ = nullptr;
    QPushButton *okBtn_ = nullptr;
    QPushButton *cancelBtn_ = nullptr;
    QWidget *loadingWidget_ = nullptr;
    SpinIconWidget *spinIconWidget_ = nullptr;
    QString contentText_;
    bool loadingOnConfirm_ = true;
    bool titleEmpty_ = false;
    bool contentEmpty_ = false;
    bool multiLineTitle_ = false;
    VrelMultiLineTextEdit *titleEdit_ = nullptr;
    int titleMaxLines_ = 1;
    QString titleEmbeddedText_;
    bool closeOnClick_ = true;
    Svglabel *iconLabel_ = nullptr;
    PngLabel *pngIconLabel_ = nullptr;
    bool usePngIcon_ = false;
    SvgIconCheckBox *checkBox_ = nullptr;
    bool checkBoxShown_ = false;
};

} // namespace UiKit
