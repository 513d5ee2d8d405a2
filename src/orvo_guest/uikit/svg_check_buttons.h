#pragma once

// Check buttons drawn with SVG images (normal, hover and disabled variants of
// a ticked and an unticked image) through one QSvgWidget child. A left press
// toggles; they differ in their images and in what the press shows and emits:
//   SvgCheckButton        "ticked"/"notick",       normal image, no signal;
//   SvgCheckButtonEx      "ticked_ex"/"notick_ex", normal image, btnClicked(state);
//   SvgCheckButtonCommon  images named by the caller, hover image, checkBoxClicked(state).
//
//   auto *check = new UiKit::SvgCheckButtonCommon(row);
//   check->setImageNames("transfer/ticked", "transfer/unticked");
//   connect(check, &UiKit::SvgCheckButtonCommon::checkBoxClicked, row, &Row::onChecked);
//
// GUI thread only. Image names are relative to ":/OrvoGuest/resource/images/".

#include <QString>
#include <QWidget>

class QSvgWidget;

namespace UiKit {

// What the three buttons share: the SVG child, the state and the event rules.
class SvgCheckCore {
public:
    // ":/OrvoGuest/resource/images/" + base + "_disabled" | "_normal" | "_hover" + ".svg".
    static QString imagePath(const QString &base, bool enabled, bool normal);

    // Sets up `owner` (translucent, a zero-margin layout holding the SVG child).
    void attach(QWidget *owner);
    void load(const QString &path);
    // Enter, Leave and a left press while enabled; true when handled. A press
    // toggles and shows the normal image, or the hover one with hoverAfterPress.
    bool handle(QEvent *e, const QString &tickedBase, const QString &untickedBase, bool hoverAfterPress, bool *toggled);
    QString path(const QString &tickedBase, const QString &untickedBase, bool normal) const;

    QSvgWidget *svg = nullptr;
    bool enabled = true;
    bool ticked = false;
    QString shown;
};

class SvgCheckButton : public QWidget {
    Q_OBJECT
public:
    explicit SvgCheckButton(QWidget *parent = nullptr);

    QString imagePath(bool normal) const;
    void setButtonEnabled(bool enabled);
    void setChecked(bool ticked);
    bool isChecked() const { return core_.ticked; }
    QString shownImage() const { return core_.shown; }

signals:
    // Declared for owners that emit it themselves; a press does not.
    void btnClicked();

protected:
    bool event(QEvent *e) override;

private:
    SvgCheckCore core_;
};

class SvgCheckButtonEx : public QWidget {
    Q_OBJECT
public:
    explicit SvgCheckButtonEx(QWidget *parent = nullptr);

    QString imagePath(bool normal) const;
    void setButtonEnabled(bool enabled);
    void setChecked(bool ticked);
    bool isChecked() const { return core_.ticked; }
    QString shownImage() const { return core_.shown; }

signals:
    void btnClicked(bool is_checked);

protected:
    bool event(QEvent *e) override;

private:
    SvgCheckCore core_;
};

class SvgCheckButtonCommon : public QWidget {
    Q_OBJECT
public:
    explicit SvgCheckButtonCommon(QWidget *parent = nullptr);

    QString imagePath(bool normal) const;
    void setImageNames(const QString &tickedName, const QString &untickedName);
    void refreshImage();
    void setButtonEnabled(bool enabled);
    void setChecked(bool ticked);
    bool isChecked() const { return core_.ticked; }
    QString shownImage() const { return core_.shown; }

signals:
    void checkBoxClicked(bool check);

protected:
    bool event(QEvent *e) override;

private:
    SvgCheckCore core_;
    QString tickedName_;
    QString untickedName_;
};

} // namespace UiKit
