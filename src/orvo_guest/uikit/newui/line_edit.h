#pragma once

// A fixed-size, transparent input for a mobile number: digits only, a
// placeholder from the display-text table and a clear button that stays hidden
// until its user shows it.
//
//   auto *phone = new UiKit::LineEdit(loginPage);
//   phone->lineEdit->setFocus();
//
// GUI thread only.

#include <QWidget>

class QLineEdit;

namespace UiKit {

class SvgPushButton;

class LineEdit : public QWidget {
    Q_OBJECT
public:
    explicit LineEdit(QWidget *parent = nullptr);
    ~LineEdit() override;

    QLineEdit *lineEdit = nullptr;
    SvgPushButton *clearButton = nullptr;
};

} // namespace UiKit
