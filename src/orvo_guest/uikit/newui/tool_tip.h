#pragma once

// The kit's tooltip: one frameless, non-activating window per process showing
// a short text in a white box, centred above an anchor square, or below it
// when it would not fit on the screen.
//
//   UiKit::ToolTip::showText(button->mapToGlobal(QPoint()), button->width(), tr("Close"));
//   UiKit::ToolTip::hideText();
//
// GUI thread only. The process-wide pointer is a QPointer: if something else
// closes (and so deletes) the window, the next showText builds a new one.

#include <QLabel>

namespace UiKit {

class ToolTip : public QLabel {
    Q_OBJECT
public:
    explicit ToolTip(QWidget *parent = nullptr);
    ~ToolTip() override;

    static ToolTip *instance();
    // The window when it exists; never creates it.
    static ToolTip *existing();
    static void hideText();
    static void showText(const QPoint &anchorTopLeft, int anchorSize, const QString &text);

    void setTipText(const QString &text);
    QLabel *contentLabel() const { return content_; }

private:
    QLabel *content_ = nullptr;
};

} // namespace UiKit
