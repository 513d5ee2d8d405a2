#pragma once

// A round radio mark with an optional text beside it. A left click checks it
// (a checked one stays checked) and reports clicked(); the check state is the
// `checked` property, whose changes are reported by toggled(bool).
//
//   auto *daily = new UiKit::VrelRadioWidget(tr("Every day"), panel);
//   connect(daily, &UiKit::VrelRadioWidget::toggled, panel, &Panel::onDaily);
//
// GUI thread only. Radio groups are the owner's: it unchecks the others.

#include <QString>
#include <QWidget>

namespace UiKit {

class VrelRadioWidget : public QWidget {
    Q_OBJECT
    Q_PROPERTY(bool checked READ isChecked WRITE setChecked NOTIFY toggled)
public:
    explicit VrelRadioWidget(const QString &text = QString(), QWidget *parent = nullptr);

    bool isChecked() const { return checked_; }
    // Repaints and reports only a change.
    void setChecked(bool checked);
    void setText(const QString &text);
    QString text() const { return text_; }
    QSize sizeHint() const override;

signals:
    void toggled(bool checked);
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    bool checked_ = false;
    QString text_;
};

} // namespace UiKit
