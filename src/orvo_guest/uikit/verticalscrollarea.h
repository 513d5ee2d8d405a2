#pragma once

// A frameless scroll area whose styled vertical bar shows while the cursor is
// over it and hides 3 s after the cursor left, unless the bar was pinned.
//
//   auto *area = new UiKit::VerticalScrollArea(false, page);
//   area->setContentWidget(list);
//
// GUI thread only.

#include <QScrollArea>

class QTimer;

namespace UiKit {

class VerticalScrollArea : public QScrollArea {
    Q_OBJECT
public:
    explicit VerticalScrollArea(bool compactBar, QWidget *parent = nullptr);
    ~VerticalScrollArea() override;

    void initStyle(bool compactBar);
    void setContentWidget(QWidget *widget);
    void setScrollBarMargins(int top, int bottom);
    void pinScrollBar();

    QWidget *contentWidget() const { return contentWidget_; }
    QTimer *hideTimer() const { return hideTimer_; }
    bool isPinned() const { return pinned_; }
    // The bar's style sheet for a kind of bar and its top and bottom margins.
    static QString scrollBarStyle(bool compactBar, int top, int bottom);

protected:
    void enterEvent(QEvent *e) override;
    void leaveEvent(QEvent *e) override;

private slots:
    void onTimerOut();

private:
    QWidget *contentWidget_ = nullptr;
    QTimer *hideTimer_ = nullptr;
    bool pinned_ = false;
    bool compactBar_;
};

} // namespace UiKit
