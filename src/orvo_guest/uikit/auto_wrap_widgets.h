#pragma once

// Widgets that fit a text into a width: a check box that breaks its text at
// spaces and a radio button that breaks it anywhere, both whenever they are
// resized, and a word-wrapping label of fixed width whose height follows the
// number of wrapped lines (optionally with a fixed line height).
//
//   UiKit::AutoWrapLabelInfo info{tr("A long explanation"), font, Qt::AlignLeft, "#040B18", 320, 20};
//   auto *label = new UiKit::AutoWrapLabel(info, panel);   // fixed 320 x (lines x 20)
//
// GUI thread only.

#include <QCheckBox>
#include <QFont>
#include <QLabel>
#include <QRadioButton>
#include <QSize>
#include <QString>

namespace UiKit {

struct AutoWrapButtonInfo {
    QString text;
    QFont font;
    QSize indicatorSize;
};

class AutoWrapCheckBox : public QCheckBox {
    Q_OBJECT
public:
    AutoWrapCheckBox(AutoWrapButtonInfo info, QWidget *parent = nullptr);

    void setSpacing(int spacing);
    int spacing() const { return spacing_; }
    int textIndent() const { return spacing_ + 16; }
    QSize defaultIndicatorSize() const { return QSize(16, 16); }
    void updateStyle();
    void wrapText(int maxWidth);

protected:
    void resizeEvent(QResizeEvent *e) override;

private:
    int spacing_ = 6;
    QString text_;
    QFont font_;
    QSize indicatorSize_;
};

class AutoWrapRadioButton : public QRadioButton {
public:
    AutoWrapRadioButton(const AutoWrapButtonInfo &info, QWidget *parent = nullptr);

    void setSpacing(int spacing);
    int textIndent() const { return spacing_ + 16; }
    void updateStyle();
    void wrapText(int maxWidth);

protected:
    void resizeEvent(QResizeEvent *e) override;

private:
    int spacing_ = 6;
};

struct AutoWrapLabelInfo {
    QString text;
    QFont font;
    int alignment = 0;
    QString color;
    int width = 0;
    // Pixels per line; 0 or less: the font's metrics decide.
    int lineHeight = 0;
};

class AutoWrapLabel : public QLabel {
    Q_OBJECT
public:
    AutoWrapLabel(const AutoWrapLabelInfo &info, QWidget *parent = nullptr);
    explicit AutoWrapLabel(QWidget *parent = nullptr);
    ~AutoWrapLabel() override;

    void setInfo(const AutoWrapLabelInfo &info);
    // Plain text: markup in it is shown as written.
    void setWrappedText(const QString &text);
    // Where the text ends: the last line's width (plus 12 past the first line) and the text's height.
    QSize lastLineEndSize() const;
    const QString &wrappedText() const { return text_; }

private:
    AutoWrapLabelInfo info_;
    QString text_;
};

} // namespace UiKit
