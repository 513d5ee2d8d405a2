#pragma once

// Dark translucent overlays laid over a window while a modal card shows on
// top; both centre a child card on themselves. MaskFrame has a fixed design
// size and counts the live masks; MaskFrameEx takes its parent's size.
//
// GUI thread only (the count is a plain integer).

#include <QWidget>

namespace UiKit {

class MaskFrame : public QWidget {
    Q_OBJECT
public:
    explicit MaskFrame(QWidget *parent = nullptr);
    ~MaskFrame() override;
    static bool hasInstance();
    void centerChild(QWidget *child);

protected:
    void paintEvent(QPaintEvent *e) override;

private:
    static int instanceCount;
};

class MaskFrameEx : public QWidget {
    Q_OBJECT
public:
    explicit MaskFrameEx(QWidget *parent = nullptr);
    void centerChild(QWidget *child);

protected:
    void paintEvent(QPaintEvent *e) override;
};

// The position that centres a child of `childSize` in `ownSize`, never negative.
QPoint centredChildPosition(const QSize &ownSize, const QSize &childSize);

} // namespace UiKit
