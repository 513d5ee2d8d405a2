#pragma once

// The kit's image widget: shows an image given by an http(s) URL or a file
// path, downloads with the process-wide network manager, keeps downloads in
// the disk cache and in a process-wide memory cache, shows placeholders while
// loading and after a failure, and draws cropped, fitted on white or stretched.
//
//   auto *view = new UiKit::ImageView(card);
//   view->setFixedSize(100, 100);
//   view->setLoadingImage(":/OrvoGuest/resource/images/app_loading.svg");
//   view->setImageUrl("https://example.invalid/cover.png");
//
// GUI thread only. Every view with a request in flight listens to the shared
// manager and handles only its own reply.

#include <QPixmap>
#include <QPointer>
#include <QWidget>

class QNetworkReply;

namespace UiKit {

// The memory cache shared by all image views: decoded downloads by URL and
// placeholders by path. It is bounded (least recently used entries go first),
// so URLs chosen by a server cannot grow it without limit.
namespace PixmapCache {
bool contains(const QString &key);
// A null pixmap when the key is not held; a hit counts as a use.
QPixmap find(const QString &key);
void insert(const QString &key, const QPixmap &pixmap);
void clear();
int count();
// Capacity in KiB of pixel data.
void setCapacityKiB(int kib);
} // namespace PixmapCache

class ImageView : public QWidget {
    Q_OBJECT
public:
    // Downloads larger than this are refused as broken.
    static constexpr qint64 kMaxImageBytes = 32 * 1024 * 1024;

    explicit ImageView(QWidget *parent = nullptr);
    ~ImageView() override;

    void setImageUrl(const QString &url);
    void setPixmap(const QPixmap &pixmap);
    void setLoadingImage(const QString &path);
    void setFailedImage(const QString &path);
    void setMaskPixmap(const QPixmap &pixmap) { maskPixmap_ = pixmap; }
    void clearMaskPixmap() { maskPixmap_ = QPixmap(); }
    void setDrawMode(int mode) { drawMode_ = mode; }
    void setRoundClip(bool clip) { roundClip_ = clip; }
    void setRadius(int radius) { radius_ = radius; }

    int loadState() const { return loadState_; }
    QString url() const { return url_; }
    const QPixmap &imagePixmap() const { return imagePixmap_; }
    const QPixmap &loadingPixmap() const { return loadingPixmap_; }
    const QPixmap &failedPixmap() const { return failedPixmap_; }
    bool hasReplyInFlight() const { return reply_ != nullptr; }

    // Drawing geometry. Mode 0: the part of the pixmap that fills the view.
    static QRect cropSourceRect(const QSize &pixmap, const QSize &view);
    // Mode 1: the white canvas and where the pixmap sits on it.
    static QRect fitCanvas(const QSize &pixmap, const QSize &view, QPoint *pixmapOffset);

signals:
    void fetechPixmapFinished(const QPixmap &pixmap);

public slots:
    void slotReplyPixmapLoad(QNetworkReply *);

protected:
    void paintEvent(QPaintEvent *e) override;
    virtual void onImageDrawn() {}
    virtual void onBeforeMaskDrawn() {}

private:
    void fail(bool report);
    void dropReply();
    QPixmap placeholder(const QString &path) const;

    QPixmap maskPixmap_;
    QPixmap loadingPixmap_;
    QPixmap imagePixmap_;
    QPixmap failedPixmap_;
    int loadState_ = 0;
    int drawMode_ = 2;
    QString url_;
    bool roundClip_ = true;
    int radius_ = 6;
    QNetworkReply *reply_ = nullptr;
};

} // namespace UiKit
