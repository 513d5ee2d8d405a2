/*
 * Fetches one picture for a card, shapes it to the card's pixel size and paints it with rounded
 * corners. init() must run first, at the widget's final size, because the pixel dimensions used
 * for cropping and composing are measured only there. loadImage() tries the cover and then the
 * icon; loadOne() takes the bytes from the cache or starts a request whose answer comes back
 * through handleReply(). Both routes leave their outcome in m_loadState, where 0 is loading, 1
 * ready and 2 failed, and paintEvent() picks the pixmap from it.
 */
#include "orvo_guest/uikit/appcardimageview.h"

#include <algorithm>

#include <QBuffer>
#include <QFile>
#include <QGraphicsBlurEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QPainterPath>

#include "base/log/log.h"
#include "orvo_guest/common/help.h"
#include "orvo_guest/uikit/imageview.h"
#include "platform/logged_url.h"

namespace UiKit {

AppCardImageView::AppCardImageView(QWidget *parent) : QWidget(parent) {}

// The shared manager owns the replies, so without this they would go on downloading after the
// widget is gone.
AppCardImageView::~AppCardImageView() {
    dropReplies();
}

void AppCardImageView::dropReplies() {
    // Disconnected and forgotten first: aborting reports a reply at once.
    disconnectManager(Which::Cover);
    disconnectManager(Which::Icon);
    for (QNetworkReply **reply : {&m_coverReply, &m_iconReply}) {
        if (QNetworkReply *old = *reply) {
            *reply = nullptr;
            old->abort();
            old->deleteLater();
        }
    }
}

void AppCardImageView::init(const QString &coverUrl, const QString &iconUrl) {
    m_pixelRatio = Common::getDevicePixelRatioInt(this);
    // Device pixels: a 240 x 135 card at ratio 2 gives 480 x 270.
    m_pixelWidth = width() * m_pixelRatio;
    m_pixelHeight = height() * m_pixelRatio;
    const auto placeholder = [this](const QString &path) {
        QPixmap pixmap =
            QPixmap(path).scaled(m_pixelWidth, m_pixelHeight, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        pixmap.setDevicePixelRatio(m_pixelRatio);
        return pixmap;
    };
    m_loadingPixmap = placeholder(":/OrvoGuest/resource/images/app_loading.svg");
    m_failedPixmap = placeholder(":/OrvoGuest/resource/images/app_failed.svg");
    m_coverUrl = coverUrl;
    m_iconUrl = iconUrl;
    loadImage();
}

void AppCardImageView::setUrls(const QString &coverUrl, const QString &iconUrl) {
    bool reload = false;
    if (coverUrl != m_coverUrl) {
        m_coverUrl = coverUrl;
        reload = !coverUrl.isEmpty();
    }
    if (!reload) {
        if (iconUrl == m_iconUrl) {
            return;
        }
        m_iconUrl = iconUrl;
        if (iconUrl.isEmpty()) {
            return;
        }
    }
    // Answers for the old addresses must not land on the new picture.
    dropReplies();
    // Reset before loadImage(), which may set 1 or 2 at once from the cache.
    m_loadState = 0;
    update();
    loadImage();
}

void AppCardImageView::loadImage() {
    // The icon is tried only when the cover address is empty or not http(s); a cover that fails
    // later, in the cache or on the network, does not bring the icon in.
    if (!loadCoverImage() && !loadIconImage()) {
        LOG_INFO(LogModule::Global) << QString("AppCardImageView::loadIconImage() appName:[%1] m_coverUrl:[%2] "
                                               "m_iconUrl:[%3] is not a valid url")
                                           .arg(QString(),
                                                QString::fromStdString(platform::loggedUrl(m_coverUrl.toStdString())),
                                                QString::fromStdString(platform::loggedUrl(m_iconUrl.toStdString())));
        m_loadState = 2;
    }
}

bool AppCardImageView::loadCoverImage() {
    return loadOne(Which::Cover);
}

bool AppCardImageView::loadIconImage() {
    return loadOne(Which::Icon);
}

// The manager's finished signal covers each request made through it, so the view listens only
// while it waits for a reply of this kind.
void AppCardImageView::connectManager(Which which) {
    QNetworkAccessManager *manager = Common::getNetworkAccessManager();
    if (!manager) {
        return;
    }
    QMetaObject::Connection &connection = which == Which::Cover ? m_coverConnection : m_iconConnection;
    if (connection) {
        return; // one connection per slot
    }
    if (which == Which::Cover) {
        connection = connect(manager, &QNetworkAccessManager::finished, this,
                             [this](QNetworkReply *r) { slotCoverPixmapReply(r); });
    } else {
        connection = connect(manager, &QNetworkAccessManager::finished, this,
                             [this](QNetworkReply *r) { slotIconPixmapReply(r); });
    }
}

void AppCardImageView::disconnectManager(Which which) {
    QMetaObject::Connection &connection = which == Which::Cover ? m_coverConnection : m_iconConnection;
    // Disconnecting an empty handle does nothing, so this may be called when no request is
    // running.
    disconnect(connection);
    connection = QMetaObject::Connection();
}

// False means the address is unusable and the caller may try another. True covers the rest,
// including an undecodable cache file or a missing manager, both of which set state 2.
bool AppCardImageView::loadOne(Which which) {
    const bool cover = which == Which::Cover;
    const QString &url = cover ? m_coverUrl : m_iconUrl;
    if (url.isEmpty()) {
        return false;
    }
    if (!url.startsWith("https://") && !url.startsWith("http://")) {
        if (cover) {
            LOG_INFO(LogModule::Global) << "m_coverUrl:" << platform::loggedUrl(url.toStdString())
                                        << " is not a valid url";
        } else {
            LOG_INFO(LogModule::Global)
                << QString("AppCardImageView::loadIconImage() appName:[%1] m_iconUrl:[%2] is not a valid url")
                       .arg(QString(), QString::fromStdString(platform::loggedUrl(url.toStdString())));
        }
        return false;
    }
    QString path;
    if (Common::getCacheFilePath(cacheKey(url), &path)) {
        QFile file(path);
        // Reading one byte past the limit is enough to recognise an oversized file without loading
        // all of it.
        const QByteArray bytes =
            file.open(QIODevice::ReadOnly) ? file.read(ImageView::kMaxImageBytes + 1) : QByteArray();
        QPixmap pixmap;
        // A cached icon is the finished composition saved by handleReply(), so unlike a cover it
        // needs no further work.
        if (!bytes.isEmpty() && bytes.size() <= ImageView::kMaxImageBytes && pixmap.loadFromData(bytes)) {
            // A cached cover is the downloaded bytes: crop it as a download is.
            m_imagePixmap = cover ? cropScaled(pixmap, m_pixelWidth, m_pixelHeight) : pixmap;
            m_imagePixmap.setDevicePixelRatio(m_pixelRatio);
            m_loadState = 1;
        } else {
            if (cover) {
                LOG_INFO(LogModule::Global) << "from local " << path << " failed!!!";
            } else {
                LOG_INFO(LogModule::Global)
                    << QString("AppCardImageView::loadIconImage() appName:[%1] from local %2 failed!!!")
                           .arg(QString(), path);
            }
            m_loadState = 2;
        }
        update();
        return true;
    }
    QNetworkAccessManager *manager = Common::getNetworkAccessManager();
    if (!manager) {
        m_loadState = 2;
        update();
        return true;
    }
    connectManager(which);
    QNetworkReply *&reply = cover ? m_coverReply : m_iconReply;
    reply = manager->get(QNetworkRequest(QUrl(url)));
    return true;
}

void AppCardImageView::slotCoverPixmapReply(QNetworkReply *reply) {
    handleReply(Which::Cover, reply);
}

void AppCardImageView::slotIconPixmapReply(QNetworkReply *reply) {
    handleReply(Which::Icon, reply);
}

void AppCardImageView::handleReply(Which which, QNetworkReply *reply) {
    const bool cover = which == Which::Cover;
    QNetworkReply *&mine = cover ? m_coverReply : m_iconReply;
    // The signal also arrives for other users of the manager; only the reply stored by loadOne()
    // is handled, and others are left untouched for their owners.
    if (!reply || reply != mine) {
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        LOG_INFO(LogModule::Global) << QString("AppCardImageView::%1() load image failed, errorNo:[%2]")
                                           .arg(cover ? "slotCoverPixmapReply" : "slotIconPixmapReply")
                                           .arg(int(reply->error()));
        m_loadState = 2;
    } else {
        const QByteArray bytes = reply->read(ImageView::kMaxImageBytes + 1);
        QImage image;
        if (bytes.size() > ImageView::kMaxImageBytes || !image.loadFromData(bytes)) {
            LOG_INFO(LogModule::Global) << "AppCardImageView image does not decode";
            m_loadState = 2;
        } else if (cover) {
            m_imagePixmap = cropScaled(QPixmap::fromImage(image), m_pixelWidth, m_pixelHeight);
            m_imagePixmap.setDevicePixelRatio(m_pixelRatio);
            m_loadState = 1;
            // The raw download is stored, so a later load can crop it to the card size of that
            // moment.
            Common::saveCacheFileAsync(cacheKey(m_coverUrl), bytes);
        } else {
            m_imagePixmap = QPixmap::fromImage(makeIconImage(image));
            m_imagePixmap.setDevicePixelRatio(m_pixelRatio);
            m_loadState = 1;
            // The composition is stored as PNG, which spares the next load the scaling and the
            // blur.
            QByteArray png;
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            m_imagePixmap.save(&buffer, "PNG");
            Common::saveCacheFileAsync(cacheKey(m_iconUrl), png);
        }
    }
    update();
    disconnectManager(which);
    // Deletion is deferred because the reply is still the subject of the finished signal being
    // handled.
    reply->deleteLater();
    mine = nullptr;
}

// Expanding makes one side fit exactly and the other at least as large, then the surplus is cut
// evenly. For 480 x 270, a 1000 x 500 picture becomes 540 x 270 and loses (540 - 480) / 2 = 30
// columns on the left; a 600 x 600 one becomes 480 x 480 and is copied from row 105.
QPixmap AppCardImageView::cropScaled(const QPixmap &pixmap, int width, int height) {
    const QPixmap scaled = pixmap.scaled(width, height, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    if (scaled.height() == height) {
        return scaled.copy(std::max(0, (scaled.width() - width) / 2), 0, width, height);
    }
    if (scaled.width() == width) {
        return scaled.copy(0, std::max(0, (scaled.height() - height) / 2), width, height);
    }
    // A null pixmap stays null and ends here, as its 0 x 0 size matches neither side.
    return scaled;
}

QImage AppCardImageView::makeIconImage(const QImage &image) const {
    QImage background = makeBlurredBackground(image);
    // If scaled(60) is 60 and the ratio 2, e is 120 and the square starts at (180, 75) on a 480 x
    // 270 card.
    const int e = Common::scaled(60) * m_pixelRatio;
    const QImage icon = image.scaled(e, e, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QPainter painter(&background);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.drawImage(QRect((m_pixelWidth - e) / 2, (m_pixelHeight - e) / 2, e, e), icon);
    return background;
}

QImage AppCardImageView::makeBlurredBackground(const QImage &image) const {
    const int c = Common::scaled(300) * m_pixelRatio;
    const QImage scaled = image.scaled(c, c, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QImage canvas(c, c, QImage::Format_ARGB32_Premultiplied);
    // White shows through the transparent parts of an icon and around one that is not square.
    canvas.fill(Qt::white);
    {
        QPainter painter(&canvas);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.drawImage((c - scaled.width()) / 2, (c - scaled.height()) / 2, scaled);
    }
    auto *blur = new QGraphicsBlurEffect();
    blur->setBlurRadius(60);
    const QImage blurred = applyEffectToImage(canvas, blur, 0);
    // With c = 600 and a 480 x 270 card the cut starts at (60, 165). A card side longer than c
    // would reach past the canvas, where copy() fills in transparent pixels.
    QImage result = blurred.copy((c - m_pixelWidth) / 2, (c - m_pixelHeight) / 2, m_pixelWidth, m_pixelHeight);
    const QImage mask = QImage(":/OrvoGuest/resource/images/app_top_mask.png")
                            .scaled(m_pixelWidth, m_pixelHeight, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    if (!mask.isNull()) {
        QPainter painter(&result);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.drawImage(result.rect(), mask);
    }
    return result;
}

// Takes ownership of the effect: it is deleted here for a null image, otherwise handed to the
// item, which dies with the scene. The extent widens the result on each side for effects that
// spill over the edge: a 100 x 100 image with extent 10 gives 120 x 120.
QImage AppCardImageView::applyEffectToImage(const QImage &image, QGraphicsEffect *effect, int extent) {
    if (image.isNull()) {
        delete effect;
        return QImage();
    }
    if (!effect) {
        return image.copy();
    }
    QGraphicsScene scene;
    auto *item = new QGraphicsPixmapItem(QPixmap::fromImage(image));
    item->setGraphicsEffect(effect); // the item owns the effect
    scene.addItem(item);
    QImage result(image.size() + QSize(2 * extent, 2 * extent), QImage::Format_ARGB32);
    result.fill(Qt::transparent);
    QPainter painter(&result);
    // The empty target rectangle means the whole result image; the source starts at -extent so the
    // picture lands inside the margin.
    scene.render(&painter, QRectF(), QRectF(-extent, -extent, image.width() + 2 * extent, image.height() + 2 * extent));
    return result;
}

void AppCardImageView::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPixmap *pixmap = m_loadState == 0   ? &m_loadingPixmap
                            : m_loadState == 1 ? &m_imagePixmap
                            : m_loadState == 2 ? &m_failedPixmap
                                               : nullptr;
    QPainterPath clip;
    const int radius = Common::scaled(6);
    clip.addRoundedRect(QRectF(rect()), radius, radius);
    painter.setClipPath(clip);
    // Before init() the pixmaps are null and nothing is painted.
    if (pixmap && !pixmap->isNull()) {
        painter.drawPixmap(rect(), *pixmap);
    }
}

} // namespace UiKit
