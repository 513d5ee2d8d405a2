#pragma once

// One entry of a combo box's list: its text and a remove button. A click on
// the entry chooses it; the remove button hides the entry and asks the list to
// take it out.
//
// GUI thread only.

#include <QString>
#include <QWidget>

class QLabel;

namespace UiKit {

class SvgPushButton;

class ComboxContentItem : public QWidget {
    Q_OBJECT
public:
    explicit ComboxContentItem(QWidget *parent = nullptr);
    ~ComboxContentItem() override;

    QString getText() const;
    void setText(const QString &text);

    SvgPushButton *removeButton = nullptr;
    QLabel *label = nullptr;

signals:
    void itemRemove(QString);
    void itemClicked(QString);

protected:
    bool event(QEvent *e) override;
};

} // namespace UiKit
