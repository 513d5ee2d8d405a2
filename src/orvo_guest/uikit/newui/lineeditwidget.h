#pragma once

// A one-line input on a stretchable four-state background (normal, hover,
// focused, disabled) with an optional red error outline, a clear button shown
// while there is text, and an optional validator that upper-cases what is typed.
//
//   auto *name = new UiKit::LineEditWidget(dialog);
//   name->init(320, 32, tr("Device name"), true);   // all text selected once shown
//   name->setValidatorPattern("[0-9A-F]{4}", true);
//   connect(name, &UiKit::LineEditWidget::sigTextChanged, dialog, &Dialog::onName);
//
// GUI thread only; `init` once before anything else.

#include <QRegularExpressionValidator>
#include <QWidget>

class QLineEdit;

namespace UiKit {

class SvgPushButton;

// Upper-cases the input, then validates it like its base.
class UpperCaseValidator : public QRegularExpressionValidator {
public:
    using QRegularExpressionValidator::QRegularExpressionValidator;
    State validate(QString &input, int &pos) const override;
};

class LineEditWidget : public QWidget {
    Q_OBJECT
public:
    explicit LineEditWidget(QWidget *parent = nullptr);
    ~LineEditWidget() override;

    void init(int width, int maxLength, const QString &placeholder, bool selectAllOnShow);
    QString getText() const;
    void setText(const QString &text);
    void setFocus(Qt::FocusReason reason);
    void setEditEnabled(bool enabled);
    void setClearButtonEnabled(bool enabled);
    void setErrorState(bool error);
    void setValidatorPattern(const QString &pattern, bool upperCase);

    int visualState() const { return state; }
    QLineEdit *input() const { return lineEdit; }
    SvgPushButton *clearBtn() const { return clearButton; }
    QPixmap createBackgroundPixmap(double ratio) const;

signals:
    void sigTextChanged(const QString &text);

protected:
    bool event(QEvent *e) override;
    bool eventFilter(QObject *watched, QEvent *e) override;
    void paintEvent(QPaintEvent *e) override;

private slots:
    void onClearBtnClicked();
    void onTextChanged(const QString &text);

private:
    void setState(int newState);

    int state = 0;
    QLineEdit *lineEdit = nullptr;
    SvgPushButton *clearButton = nullptr;
    bool clearButtonEnabled = true;
    bool errorState = false;
};

} // namespace UiKit
