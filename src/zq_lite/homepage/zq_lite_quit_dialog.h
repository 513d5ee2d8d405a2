#pragma once

// The card that confirms quitting, shown in an overlay over the main window.
// Its check box switches starting at sign-in on and off at once, through the
// settings model (the one writer of the sign-in start entry), whether the user then
// confirms or cancels.
//
// GUI thread only.

#include <QWidget>

class QCheckBox;
class QPushButton;

class ZqLiteQuitDialog : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 448;
    static constexpr int kHeight = 176;

    explicit ZqLiteQuitDialog(QWidget *parent = nullptr);

    static bool isAutoRunEnabled();
    // Writes or removes the sign-in start entry; the check box then shows what was
    // really stored (a missing launcher path or a failed write leaves it off).
    void setAutoRun(bool enabled);
    static QString getLauncherPath();

    QCheckBox *autoRunBox() const { return autoRunCheckBox; }
    QPushButton *confirmBtn() const { return confirmButton; }
    QPushButton *cancelBtn() const { return cancelButton; }

signals:
    void confirmed();
    void cancelled();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void initUi();

    QCheckBox *autoRunCheckBox = nullptr;
    QPushButton *confirmButton = nullptr;
    QPushButton *cancelButton = nullptr;
};
