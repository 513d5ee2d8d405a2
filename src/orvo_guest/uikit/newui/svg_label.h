#pragma once

// Picture widgets of the kit: an SVG label with image lists, hover images and
// click and hover signals, and a PNG label that stretches one pixmap.
//
//   auto *icon = new UiKit::Svglabel(parent);
//   icon->setImage("hometitle/logo", false, QMargins());
//
// GUI thread only. Image names are relative to ":/OrvoGuest/resource/images/"
// and carry no extension.

#include <QLabel>
#include <QMargins>
#include <QPixmap>
#include <QStringList>
#include <QWidget>

class QSvgWidget;

namespace UiKit {

class Svglabel : public QWidget {
    Q_OBJECT
public:
    explicit Svglabel(QWidget *parent = nullptr);

    void setImage(const QString &name, bool hover, const QMargins &margins);
    void setImages(const QStringList &names, bool hover);
    void setStateImages(const QString &name);
    void changeStateImages(const QString &name);
    void changeImage(const QString &name, const QMargins &margins);
    void setCurrentIndex(int index);
    void showImageAt(int index);
    void toggleImage();
    void setClickable(bool clickable) { clickable_ = clickable; }

    int currentIndex() const { return currentIndex_; }
    const QStringList &images() const { return images_; }
    // The resource the SVG child shows (empty without a child).
    QString shownImage() const { return shown_; }

signals:
    void clicked(int index);
    void sendHover(bool on, int index);

protected:
    void mousePressEvent(QMouseEvent *e) override;
    void enterEvent(QEvent *e) override;
    void leaveEvent(QEvent *e) override;

private:
    void createChild(const QString &path, const QMargins &margins);
    void load(const QString &path);

    QSvgWidget *svg_ = nullptr;
    QStringList images_;
    QStringList hoverImages_;
    int currentIndex_ = 0;
    bool clickable_ = false;
    bool hoverEnabled_ = false;
    QString shown_;
};

class PngLabel : public QLabel {
    Q_OBJECT
public:
    explicit PngLabel(QWidget *parent = nullptr);
    void setImage(const QString &path);
    void updatePixmap(const QString &path);
    void setImageSize(int width, int height);
    const QPixmap &scaledPixmap() const { return pixmap_; }

protected:
    void paintEvent(QPaintEvent *e) override;

private:
    QPixmap pixmap_;
};

} // namespace UiKit
