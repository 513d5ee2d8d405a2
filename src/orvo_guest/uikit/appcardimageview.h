#pragma once

// The picture of an application card: a cover cropped to the card, or, when
// no cover URL is usable, the application's icon centred on a blurred, masked
// enlargement of itself; rounded corners; placeholders while loading and after
// a failure. Downloads go through the shared network manager and the disk
// cache under keys of the card's own.
//
//   auto *picture = new UiKit::AppCardImageView(card);
//   picture->setFixedSize(240, 135);
//   picture->init(coverUrl, iconUrl);
//
// GUI thread only.

#include <QImage>
#include <QPixmap>
#include <QWidget>

class QGraphicsEffect;
class QNetworkReply;

namespace UiKit {

class AppCardImageView : public QWidget {
public:
    explicit AppCardImageView(QWidget *parent = nullptr);
    ~AppCardImageView() override;

    void init(const QString &coverUrl, const QString &iconUrl);
    void setUrls(const QString &coverUrl, const QString &iconUrl);
    void loadImage();
    bool loadCoverImage();
    bool loadIconImage();
    void slotCoverPixmapReply(QNetworkReply *reply);
    void slotIconPixmapReply(QNetworkReply *reply);

    int loadState() const { return m_loadState; }
    const QPixmap &imagePixmap() const { return m_imagePixmap; }
    bool hasRepliesInFlight() const { return m_coverReply || m_iconReply; }

    static QString cacheKey(const QString &url) { return "AppCardImageView" + url; }
    static QPixmap cropScaled(const QPixmap &pixmap, int width, int height);
    QImage makeIconImage(const QImage &image) const;
    QImage makeBlurredBackground(const QImage &image) const;
    static QImage applyEffectToImage(const QImage &image, QGraphicsEffect *effect, int extent);

protected:
    void paintEvent(QPaintEvent *e) override;

private:
    enum class Which { Cover, Icon };
    bool loadOne(Which which);
    void handleReply(Which which, QNetworkReply *reply);
    void dropReplies();
    void connectManager(Which which);
    void disconnectManager(Which which);

    int m_loadState = 0;
    QPixmap m_loadingPixmap;
    QPixmap m_imagePixmap;
    QPixmap m_failedPixmap;
    QString m_coverUrl;
    QString m_iconUrl;
    QNetworkReply *m_coverReply = nullptr;
    QNetworkReply *m_iconReply = nullptr;
    int m_pixelWidth = 0;
    int m_pixelHeight = 0;
    int m_pixelRatio = 1;
    QMetaObject::Connection m_coverConnection;
    QMetaObject::Connection m_iconConnection;
};

} // namespace UiKit
