#pragma once

// One row of the suggestion window of `UiKit::EditComboBox`: its text and a
// remove button, with a painted hover and press background. A release on the
// row chooses it; the remove button hides the row and asks the window to take
// it out.
//
// GUI thread only.

#include <QString>
#include <QWidget>

class QLabel;

namespace UiKit {

class SvgPushButton;

class EditComboxContentItem : public QWidget {
    Q_OBJECT
public:
    EditComboxContentItem(int width, QWidget *parent = nullptr);
    ~EditComboxContentItem() override;

    QString getText() const;
    void setText(const QString &text);
    int visualState() const { return state; }

    SvgPushButton *removeButton = nullptr;
    QLabel *label = nullptr;

signals:
    void itemRemove(QString);
    void itemClicked(QString);

protected:
    bool event(QEvent *e) override;
    void paintEvent(QPaintEvent *e) override;

private:
    int state = 0;
};

} // namespace UiKit
