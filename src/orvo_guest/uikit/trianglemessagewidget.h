#pragma once

// A message bubble with a pointer in the middle of its edge, stretched to a
// content width while the pointer and the end caps keep their size; and the
// two helpers that keep a widget's last set visibility in a dynamic property
// (the animated blocks read it back after a move has hidden them).
//
//   auto *bubble = new UiKit::TriangleMessageWidget(parent);
//   bubble->setContentWidth(200); // 216 x 71, pointer centred
//
// GUI thread only.

#include <QPixmap>
#include <QWidget>

namespace UiKit {

// "visibleProperty": false with *hasValue false when it was never written.
bool readVisibleProperty(QObject *object, bool *hasValue);
void writeVisibleProperty(QObject *object, bool visible);

class TriangleMessageWidget : public QWidget {
    Q_OBJECT
public:
    explicit TriangleMessageWidget(QWidget *parent = nullptr);

    // Widths of 40 or less leave the widget as it is.
    void setContentWidth(int width);
    const QPixmap &bubblePixmap() const { return bubble_; }

protected:
    void paintEvent(QPaintEvent *e) override;

private:
    QPixmap bubble_;
};

} // namespace UiKit
