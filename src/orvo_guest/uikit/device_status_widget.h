#pragma once

// A pill-shaped badge with a device's state: a 10x10 status dot and a short
// white text on a dark rounded background (grey when offline), 28 px high,
// as wide as its text.
//
//   auto *badge = new UiKit::DeviceStatusWidget(card);
//   badge->setStatus(3);   // offline
//
// GUI thread only. Statuses: 1 online, 2 occupied, 3 offline, 0/4/5 connected.

#include <QWidget>

class QLabel;
class QSvgWidget;

namespace UiKit {

class DeviceStatusWidget : public QWidget {
    Q_OBJECT
public:
    explicit DeviceStatusWidget(QWidget *parent = nullptr);

    // Values outside 0..5 keep the dot and text; the background follows any value.
    void setStatus(int status);
    int status() const { return status_; }
    QColor backgroundColor() const;
    QString dotImage() const { return dotImage_; }
    QLabel *textLabel() const { return textLabel_; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int status_ = 1;
    QSvgWidget *dot_ = nullptr;
    QLabel *textLabel_ = nullptr;
    QString dotImage_;
};

} // namespace UiKit
