/*
 * Shows one image in a widget. setImageUrl() asks the shared memory cache, then tries a local
 * file; for a web URL it sends a request and meanwhile shows the copy from the disk cache, if
 * there is one that decodes. slotReplyPixmapLoad() later replaces that picture and passes the
 * download to both caches. Results go through setPixmap() or fail(), which set the load state, and
 * paintEvent() picks the image, failed or loading pixmap by it. reply_ marks the one request whose
 * answer counts.
 */
#include "orvo_guest/uikit/imageview.h"

#include <QCache>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QPainterPath>

#include "base/log/log.h"
#include "orvo_guest/common/help.h"
#include "platform/logged_url.h"

namespace UiKit {

namespace PixmapCache {
namespace {
QCache<QString, QPixmap> &store() {
    // Large enough for a screenful of covers and every placeholder.
    static QCache<QString, QPixmap> cache(64 * 1024);
    return cache;
}
// Cost is in KiB at four bytes a pixel: 100 x 100 is 40000 bytes, so 39. The floor of 1 keeps tiny
// pixmaps from being free, and the 64-bit product avoids overflow.
int costOf(const QPixmap &pixmap) {
    const qint64 bytes = qint64(pixmap.width()) * pixmap.height() * 4;
    return int(std::max<qint64>(1, bytes / 1024));
}
} // namespace

bool contains(const QString &key) {
    return store().contains(key);
}
QPixmap find(const QString &key) {
    const QPixmap *hit = store().object(key);
    // Returns a copy, because the cache owns the object and may delete it at a later insert.
    return hit ? *hit : QPixmap();
}
void insert(const QString &key, const QPixmap &pixmap) {
    // The cache takes ownership and discards the pixmap at once if its cost exceeds the capacity,
    // so callers go on with their own copy.
    store().insert(key, new QPixmap(pixmap), costOf(pixmap));
}
void clear() {
    store().clear();
}
int count() {
    return store().count();
}
void setCapacityKiB(int kib) {
    store().setMaxCost(kib);
}
} // namespace PixmapCache

namespace {
bool isWebUrl(const QString &url) {
    return url.startsWith("https://") || url.startsWith("http://");
}
} // namespace

ImageView::ImageView(QWidget *parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
}

ImageView::~ImageView() {
    dropReply();
}

void ImageView::dropReply() {
    if (!reply_) {
        return;
    }
    // Forgotten first: aborting reports the reply as finished at once.
    QNetworkReply *old = reply_;
    reply_ = nullptr;
    if (QNetworkAccessManager *manager = Common::getNetworkAccessManager()) {
        // Disconnecting comes before abort(), which would otherwise call back into this view;
        // other views keep their connections to the shared manager.
        disconnect(manager, &QNetworkAccessManager::finished, this, &ImageView::slotReplyPixmapLoad);
    }
    old->abort();
    old->deleteLater();
}

void ImageView::fail(bool report) {
    loadState_ = 2;
    update();
    // No report is made when only the disk copy failed, because the request is still running and
    // its outcome will be reported.
    if (report) {
        emit fetechPixmapFinished(failedPixmap_);
    }
}

void ImageView::setImageUrl(const QString &url) {
    if (url.isEmpty()) {
        fail(true);
        return;
    }
    if (loadState_ == 1 && url == url_) {
        return;
    }
    // The old request goes before url_ changes, since slotReplyPixmapLoad() files its result under
    // url_.
    dropReply();
    loadState_ = 0;
    update();
    url_ = url;

    if (PixmapCache::contains(url)) {
        setPixmap(PixmapCache::find(url));
        return;
    }
    if (!isWebUrl(url)) {
        const QPixmap local(url);
        if (local.isNull()) {
            LOG_INFO(LogModule::Global) << "image " << platform::loggedUrl(url.toStdString()) << " cannot be loaded";
            fail(true);
            return;
        }
        setPixmap(local);
        return;
    }
    QNetworkAccessManager *manager = Common::getNetworkAccessManager();
    if (!manager) {
        LOG_INFO(LogModule::Global) << "no network manager for " << platform::loggedUrl(url.toStdString());
        fail(true);
        return;
    }
    connect(manager, &QNetworkAccessManager::finished, this, &ImageView::slotReplyPixmapLoad, Qt::UniqueConnection);
    reply_ = manager->get(QNetworkRequest(QUrl(url)));

    QString path;
    if (!Common::getCacheFilePath(url, &path)) {
        return; // the request serves
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        LOG_INFO(LogModule::Global) << "from local " << path << " failed!!!";
        fail(false);
        return;
    }
    // One byte over the limit is enough to tell: exactly 33554432 bytes pass the size check, while
    // a longer file yields 33554433 and is refused without being read whole.
    const QByteArray bytes = file.read(kMaxImageBytes + 1);
    QPixmap cached;
    if (bytes.size() <= kMaxImageBytes && cached.loadFromData(bytes)) {
        PixmapCache::insert(url, cached);
        setPixmap(cached);
    } else {
        LOG_INFO(LogModule::Global) << "from local " << path << " failed!!!";
        fail(false);
    }
}

void ImageView::setPixmap(const QPixmap &pixmap) {
    // Scaled to the size the view has now, so the size should be set first; the signal below
    // carries the pixmap unscaled.
    imagePixmap_ = pixmap.scaled(width(), height(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    loadState_ = 1;
    update();
    emit fetechPixmapFinished(pixmap);
}

QPixmap ImageView::placeholder(const QString &path) const {
    if (PixmapCache::contains(path)) {
        return PixmapCache::find(path);
    }
    const QPixmap loaded = QPixmap(path).scaled(width(), height(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // A failed load is not stored, so the next call tries the file again.
    if (!loaded.isNull()) {
        PixmapCache::insert(path, loaded);
    }
    return loaded;
}

void ImageView::setLoadingImage(const QString &path) {
    loadingPixmap_ = placeholder(path);
}

void ImageView::setFailedImage(const QString &path) {
    failedPixmap_ = placeholder(path);
}

void ImageView::slotReplyPixmapLoad(QNetworkReply *reply) {
    // The manager reports the replies of all views; anything but this view's current one is
    // ignored.
    if (!reply || reply != reply_) {
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        LOG_INFO(LogModule::Global) << "image download failed, error " << int(reply->error());
        fail(true);
    } else {
        const QByteArray bytes = reply->read(kMaxImageBytes + 1);
        QPixmap pixmap;
        // Only what decodes is kept: a broken body must not stick in a cache.
        if (bytes.size() <= kMaxImageBytes && pixmap.loadFromData(bytes)) {
            PixmapCache::insert(url_, pixmap);
            setPixmap(pixmap);
            // The bytes are passed on undecoded, as setImageUrl() decodes the disk copy itself.
            Common::saveCacheFileAsync(url_, bytes);
        } else {
            LOG_INFO(LogModule::Global) << "image of " << platform::loggedUrl(url_.toStdString()) << " does not decode";
            fail(true);
        }
    }
    if (QNetworkAccessManager *manager = Common::getNetworkAccessManager()) {
        disconnect(manager, &QNetworkAccessManager::finished, this, &ImageView::slotReplyPixmapLoad);
    }
    // Deletion is deferred because the manager is still reporting this reply.
    reply->deleteLater();
    reply_ = nullptr;
}

QRect ImageView::cropSourceRect(const QSize &pixmap, const QSize &view) {
    const int pw = pixmap.width();
    const int ph = pixmap.height();
    const int w = view.width();
    const int h = view.height();
    // A wide pixmap keeps its height and loses its sides: 200 x 100 in a 100 x 100 view gives (50,
    // 0, 100, 100). Neither view side may be zero, which paintEvent() checks.
    if (pw > ph) {
        const float sw = float(ph) / float(h) * float(w);
        return QRect(int((float(pw) - sw) * 0.5f), 0, int(sw), ph);
    }
    const float sh = float(pw) / float(w) * float(h);
    return QRect(0, int((float(ph) - sh) * 0.5f), pw, int(sh));
}

QRect ImageView::fitCanvas(const QSize &pixmap, const QSize &view, QPoint *pixmapOffset) {
    const int pw = pixmap.width();
    const int ph = pixmap.height();
    const int w = view.width();
    const int h = view.height();
    QRect canvas;
    QPoint offset;
    // The canvas takes the view's proportions: 200 x 100 in a 100 x 100 view gives a 200 x 200
    // canvas with the pixmap 50 down.
    if (pw > ph) {
        canvas = QRect(0, 0, pw, int(float(h) * (float(pw) / float(w))));
        offset = QPoint(0, (canvas.height() - ph) / 2);
    } else {
        canvas = QRect(0, 0, int(float(w) * (float(ph) / float(h))), ph);
        offset = QPoint((canvas.width() - pw) / 2, 0);
    }
    if (pixmapOffset) {
        *pixmapOffset = offset;
    }
    return canvas;
}

void ImageView::paintEvent(QPaintEvent *e) {
    const QPixmap &pixmap = loadState_ == 1 ? imagePixmap_ : loadState_ == 2 ? failedPixmap_ : loadingPixmap_;
    const int w = width();
    const int h = height();
    if (w > 0 && h > 0) {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (drawMode_ == 0 && !pixmap.isNull()) {
            painter.drawPixmap(QRect(0, 0, w, h), pixmap, cropSourceRect(pixmap.size(), size()));
        } else if (drawMode_ == 1 && !pixmap.isNull()) {
            QPoint offset;
            const QRect canvasRect = fitCanvas(pixmap.size(), size(), &offset);
            QPixmap canvas(canvasRect.size());
            canvas.fill(Qt::white);
            {
                // The inner scope ends this painter before the canvas itself is drawn.
                QPainter onCanvas(&canvas);
                onCanvas.drawPixmap(offset, pixmap);
            }
            painter.drawPixmap(QRect(0, 0, w, h), canvas);
        } else if (drawMode_ == 2) {
            if (roundClip_) {
                painter.setRenderHint(QPainter::SmoothPixmapTransform);
                QPainterPath path;
                path.addRoundedRect(QRectF(0, 0, w, h), radius_, radius_);
                painter.setClipPath(path);
            }
            painter.drawPixmap(QRect(0, 0, w, h), pixmap);
            // Only one painter may be active on the widget, so this one ends before the hooks and
            // the mask painter get their turn. The mask is therefore not cut by the round clip.
            painter.end();
            onImageDrawn();
            onBeforeMaskDrawn();
            if (!maskPixmap_.isNull()) {
                QPainter maskPainter(this);
                maskPainter.setCompositionMode(QPainter::CompositionMode_SourceOver);
                maskPainter.drawPixmap(QRect(0, 0, w, h), maskPixmap_);
            }
        }
    }
    QWidget::paintEvent(e);
}

} // namespace UiKit
