#pragma once

// The kit's three-button question form, 472 px wide: a title (one line, or
// several with an embedded name shortened to a line limit), a rich-text
// content, an optional secondary text and check box, and OK, Done and Cancel.
// Each button emits its own signal and by default also asks the host to
// close; OK can instead switch the box into a waiting state with a spinner.
//
//   auto *box = new UiKit::TripleCommandBox;
//   box->setMultiLineTitle(true);
//   box->setTitleElidePart(name);
//   box->setContent(tr("Replace %1?").arg(name), text.toHtmlEscaped(), tr("Replace"), tr("Keep both"));
//
// GUI thread only. The box only emits; its host closes and deletes it.

#include <QFont>
#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;

namespace UiKit {

class SpinIconWidget;
class SvgIconCheckBox;
class VrelMultiLineTextEdit;

class TripleCommandBox : public QWidget {
    Q_OBJECT
public:
    explicit TripleCommandBox(QWidget *parent = nullptr);
    ~TripleCommandBox() override;

    // Title and content are rich text: escape names and paths inserted into them.
    void setContent(const QString &title, const QString &content, const QString &okText, const QString &doneText);
    void setCloseOnClick(bool on) { closeOnClick_ = on; }
    void setLoadingOnConfirm(bool on) { loadingOnConfirm_ = on; }
    void setMultiLineTitle(bool on) { multiLineTitle_ = on; }
    void setTitleMaxLines(int lines) { titleMaxLines_ = lines; }
    void setTitleElidePart(const QString &part) { titleElidePart_ = part; }
    void setSubContent(const QString &text) { subContent_ = text; }
    void setCheckBoxVisible(bool visible);
    void setCheckBoxText(const QString &text);

    static QFont titleFont();
    static int titleWidth() { return 424; }

    QLabel *titleLabel() const { return titleLabel_; }
    QLabel *contentLabel() const { return contentLabel_; }
    QLabel *subContentLabel() const { return subContentLabel_; }
    QPushButton *okButton() const { return okBtn_; }
    QPushButton *doneButton() const { return doneBtn_; }
    QPushButton *cancelButton() const { return cancelBtn_; }
    QWidget *loadingWidget() const { return loadingWidget_; }
    SpinIconWidget *spinIconWidget() const { return spinIconWidget_; }
    SvgIconCheckBox *checkBox() const { return checkBox_; }
    VrelMultiLineTextEdit *titleEdit() const { return titleEdit_; }

signals:
    void sigCloseWindow();
    void sigConfirmClicked();
    void sigDoneClicked();
    void sigCancelClicked();
    void sigCheckBoxtoggled(bool checked);

private slots:
    void onOkClicked();
    void onDoneClicked();
    void onCancelClicked();

private:
    void setupUi();
    int layoutTitle(const QString &title);
    void showLoadingState();
    void styleCheckBox(QWidget *checkBox);

    QLabel *titleLabel_ = nullptr;
    QLabel *contentLabel_ = nullptr;
    QPushButton *okBtn_ = nullptr;
    QPushButton *cancelBtn_ = nullptr;
    QWidget *loadingWidget_ = nullptr;
    SpinIconWidget *spinIconWidget_ = nullptr;
    QPushButton *doneBtn_ = nullptr;
    QString content_;
    bool loadingOnConfirm_ = true;
    bool titleEmpty_ = false;
    bool contentEmpty_ = false;
    bool multiLineTitle_ = false;
    VrelMultiLineTextEdit *titleEdit_ = nullptr;
    int titleMaxLines_ = 1;
    QString titleElidePart_;
    bool closeOnClick_ = true;
    SvgIconCheckBox *checkBox_ = nullptr;
    bool checkBoxVisible_ = false;
    QLabel *subContentLabel_ = nullptr;
    QString subContent_;
};

} // namespace UiKit
