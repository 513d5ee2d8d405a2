/*
 * Tests how ImageView and AppCardImageView load pictures, using an HTTP server on the loopback
 * interface, an in-memory pixmap cache and a disk cache. The fixture serves a few fixed paths and
 * counts requests, so a test can tell a cached picture from a downloaded one. Load state 0 means
 * loading, 1 shown and 2 failed. Replies are handled only while the event loop runs, so tests wait
 * with qWaitFor, and a state checked without waiting was reached inside the call itself. Disk
 * files are written on the global thread pool, which has to be drained before looking for them.
 * Cropping and fitting are checked separately, without the network.
 */
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

#include <QBuffer>
#include <QFile>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>
#include <gtest/gtest.h>

#include "modules/coreapp/common/localconfig.h"
#include "orvo_guest/common/help.h"
#include "orvo_guest/uikit/appcardimageview.h"
#include "orvo_guest/uikit/imageview.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"

namespace {

using UiKit::AppCardImageView;
using UiKit::ImageView;

// Vertical stripes of 100 px in four colours, so a crop shows where it was cut.
QImage stripes(int width, int height) {
    QImage image(width, height, QImage::Format_ARGB32);
    const QColor colours[] = {Qt::red, Qt::green, Qt::blue, Qt::yellow};
    QPainter painter(&image);
    // Painter clipping cuts the last stripe at the image edge, so a width of 60 gives plain red,
    // while 400 gives red, green, blue and yellow once each.
    for (int x = 0; x < width; x += 100) {
        painter.fillRect(QRect(x, 0, 100, height), colours[(x / 100) % 4]);
    }
    return image;
}

// PNG is lossless, so the stripe colours survive the trip through the server. The conversion to
// std::string keeps embedded zero bytes.
std::string pngOf(const QImage &image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// Gives each loading test its own server, request counts and an empty memory cache. That cache is
// static and outlives a test, so it is cleared both before and after.
class ImageLoading : public ::testing::Test {
protected:
    void SetUp() override {
        Common::LocalConfig::resetForTesting();
        UiKit::PixmapCache::clear();
        const std::string wide = pngOf(stripes(400, 200));
        serve("/wide.png", 200, wide);
        serve("/icon.png", 200, pngOf(stripes(60, 20)));
        serve("/broken.png", 200, "this is not an image");
        serve("/missing.png", 404, "no such image");
        // One request per connection: the shared manager keeps connections
        // open, and the server would wait out its keep-alive time on stop.
        server_.server().set_keep_alive_max_count(1);
        // The routes are registered before the start, so no request can arrive ahead of its
        // handler.
        server_.start();
    }
    void TearDown() override {
        // Cache files are written on the global pool; let them land in this test's sysroot.
        QThreadPool::globalInstance()->waitForDone();
        UiKit::PixmapCache::clear();
    }

    void serve(const std::string &path, int status, const std::string &body) {
        // The handler outlives this call, so path, status and body are captured by value. It runs
        // on a server thread while the test reads the counts on its own, hence the lock around the
        // counter.
        server_.server().Get(path, [this, path, status, body](const httplib::Request &, httplib::Response &res) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++hits_[path];
            }
            res.status = status;
            // Even the broken body and the 404 are labelled image/png, so a view has to notice the
            // failure from the status or the decoding, not from the content type.
            res.set_content(body, "image/png");
        });
    }
    int hits(const std::string &path) {
        std::lock_guard<std::mutex> lock(mutex_);
        // A path that was never requested gets a fresh entry of 0, so asking for it is fine.
        return hits_[path];
    }
    QString url(const char *path) const { return QString::fromStdString(server_.baseUrl()) + path; }
    static bool diskCached(const QString &key) {
        // Draining the pool makes both answers reliable: a pending write is finished before a
        // check for presence, and an unwanted write would have shown up before a check for
        // absence.
        QThreadPool::globalInstance()->waitForDone();
        return Common::getCacheFilePath(key, nullptr);
    }

    quillon::test::LoopbackServer server_;
    std::mutex mutex_;
    std::map<std::string, int> hits_;
};

TEST(ImageViewGeometry, CropToFillTable) {
    // The source is the largest centred part of the pixmap with the view's proportions, in pixmap
    // pixels before scaling. For 400 x 200 in a square view it is 200 x 200 at x = (400 - 200) / 2
    // = 100. For 100 x 100 in a 2:1 view it is 100 x 50 at y = 25.
    struct Case {
        QSize pixmap, view;
        QRect source;
    } cases[] = {
        {{400, 200}, {100, 100}, {100, 0, 200, 200}},
        {{200, 400}, {100, 100}, {0, 100, 200, 200}},
        {{300, 100}, {200, 100}, {50, 0, 200, 100}},
        {{100, 100}, {100, 50}, {0, 25, 100, 50}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ImageView::cropSourceRect(c.pixmap, c.view), c.source)
            << c.pixmap.width() << "x" << c.pixmap.height();
    }
}

TEST(ImageViewGeometry, FitOnWhiteTable) {
    // Here nothing is cut: the canvas grows around the whole pixmap until it has the view's
    // proportions. A 200 x 100 pixmap for a square view gets a 200 x 200 canvas and sits at y =
    // (200 - 100) / 2 = 50.
    struct Case {
        QSize pixmap, view, canvas;
        QPoint offset;
    } cases[] = {
        {{200, 100}, {100, 100}, {200, 200}, {0, 50}},
        {{100, 200}, {100, 100}, {200, 200}, {50, 0}},
        {{100, 100}, {200, 100}, {200, 100}, {50, 0}},
    };
    for (const Case &c : cases) {
        QPoint offset;
        EXPECT_EQ(ImageView::fitCanvas(c.pixmap, c.view, &offset).size(), c.canvas);
        EXPECT_EQ(offset, c.offset);
    }
}

TEST_F(ImageLoading, DownloadFillsBothCachesAndServesTheNextViewWithoutARequest) {
    ImageView first;
    first.setFixedSize(100, 100);
    QSignalSpy loaded(&first, &ImageView::fetechPixmapFinished);
    first.setImageUrl(url("/wide.png"));
    // The state is still 0 because the reply cannot be handled before the event loop runs in
    // qWaitFor.
    EXPECT_EQ(first.loadState(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.loadState() == 1; }, 5000));
    ASSERT_EQ(loaded.count(), 1);
    // The signal carries the full 400 x 200 picture, while imagePixmap is already cut and scaled
    // to the view.
    EXPECT_EQ(loaded.first().first().value<QPixmap>().size(), QSize(400, 200));
    EXPECT_EQ(first.imagePixmap().size(), QSize(100, 100));
    EXPECT_TRUE(UiKit::PixmapCache::contains(url("/wide.png")));
    EXPECT_TRUE(diskCached(url("/wide.png")));

    ImageView second;
    second.setFixedSize(50, 50);
    // The memory cache answers inside setImageUrl, although this view has another size. State 1
    // therefore needs no wait, no reply is open and the server still counts one request.
    second.setImageUrl(url("/wide.png"));
    EXPECT_EQ(second.loadState(), 1);
    EXPECT_FALSE(second.hasReplyInFlight());
    EXPECT_EQ(hits("/wide.png"), 1);

    // The same URL again while shown does nothing.
    loaded.clear();
    first.setImageUrl(url("/wide.png"));
    EXPECT_TRUE(loaded.isEmpty());
}

TEST_F(ImageLoading, DiskCacheServesWhileTheRequestRuns) {
    {
        ImageView warm;
        warm.setFixedSize(100, 100);
        warm.setImageUrl(url("/wide.png"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return warm.loadState() == 1; }, 5000));
    }
    ASSERT_TRUE(diskCached(url("/wide.png")));
    // By now diskCached has waited for the file to be written, so dropping the memory copy leaves
    // the disk as the only cached source.
    UiKit::PixmapCache::clear();
    ImageView view;
    view.setFixedSize(100, 100);
    view.setImageUrl(url("/wide.png"));
    EXPECT_EQ(view.loadState(), 1) << "shown from the disk cache at once";
    // A disk hit, unlike a memory hit, does not replace the request: the picture is shown while
    // the reply is still open, and its arrival must leave the state at 1.
    EXPECT_TRUE(view.hasReplyInFlight());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.hasReplyInFlight(); }, 5000));
    EXPECT_EQ(view.loadState(), 1);
}

TEST_F(ImageLoading, BadAnswersAndAddressesEndInTheFailedImageAndAreNotCached) {
    for (const char *path : {"/broken.png", "/missing.png"}) {
        ImageView view;
        view.setFixedSize(100, 100);
        QSignalSpy loaded(&view, &ImageView::fetechPixmapFinished);
        view.setImageUrl(url(path));
        ASSERT_TRUE(QTest::qWaitFor([&] { return view.loadState() == 2; }, 5000)) << path;
        // The signal fires once on failure too, so a listener hears about the end of every load
        // tried here.
        EXPECT_EQ(loaded.count(), 1) << path;
        EXPECT_FALSE(view.hasReplyInFlight());
        // A failure stored in either cache could be served to the next view in place of a new
        // request.
        EXPECT_FALSE(UiKit::PixmapCache::contains(url(path))) << path;
        EXPECT_FALSE(diskCached(url(path))) << path;
    }
    // An empty address, a file that does not exist and an unsupported scheme fail inside
    // setImageUrl, so state and signal are checked without waiting.
    for (const QString &bad : {QString(), QString("/no/such/file.png"), QString("ftp://host/x.png")}) {
        ImageView view;
        view.setFixedSize(10, 10);
        QSignalSpy loaded(&view, &ImageView::fetechPixmapFinished);
        view.setImageUrl(bad);
        EXPECT_EQ(view.loadState(), 2) << bad.toStdString();
        EXPECT_EQ(loaded.count(), 1) << bad.toStdString();
    }
}

TEST_F(ImageLoading, ANewUrlAbandonsTheReplyInFlight) {
    ImageView view;
    view.setFixedSize(100, 100);
    view.setImageUrl(url("/missing.png"));
    // No event loop runs between the two calls, so the first reply is certainly unfinished when
    // the second address replaces it.
    view.setImageUrl(url("/wide.png"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.loadState() == 1 && !view.hasReplyInFlight(); }, 5000));
    // The abandoned 404 never turns the loaded picture into the failed one.
    QTest::qWait(50);
    EXPECT_EQ(view.loadState(), 1);
    EXPECT_EQ(view.url(), url("/wide.png"));
}

TEST_F(ImageLoading, PlaceholdersAreCachedAtTheSizeOfTheFirstView) {
    const QString path = ":/OrvoGuest/resource/images/message_box_bk.png";
    ImageView big;
    big.setFixedSize(100, 100);
    big.setLoadingImage(path);
    ImageView small;
    small.setFixedSize(50, 50);
    small.setFailedImage(path);
    EXPECT_EQ(big.loadingPixmap().size(), QSize(100, 100));
    // The 50 x 50 view gets the 100 x 100 pixmap that the first view left in the cache. The entry
    // is shared between loading and failed images, and the view's own size plays no part once it
    // exists.
    EXPECT_EQ(small.failedPixmap().size(), QSize(100, 100));
}

// Releasing the shared manager is for good, so it happens in a child process.
TEST(ImageViewWithoutManager, FailsInsteadOfUsingAReleasedManager) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style runs the test binary again for the child instead of only forking, which
    // matters once other threads exist. No event loop runs in the child, so both views must reach
    // state 2 inside their calls. The exit code carries the verdict, and _Exit skips static
    // destructors after the manager is gone.
    EXPECT_EXIT(
        {
            Common::releaseNetworkAccessManager();
            ImageView view;
            view.setFixedSize(10, 10);
            view.setImageUrl("http://127.0.0.1:9/picture.png");
            AppCardImageView card;
            card.setFixedSize(10, 10);
            card.init("http://127.0.0.1:9/cover.png", QString());
            std::_Exit(view.loadState() == 2 && !view.hasReplyInFlight() && card.loadState() == 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(PixmapCacheBound, LeastRecentlyUsedEntriesLeaveFirst) {
    UiKit::PixmapCache::clear();
    UiKit::PixmapCache::setCapacityKiB(3 * 16); // three 64 x 64 pixmaps
    // At 4 bytes a pixel a tile takes 64 * 64 * 4 = 16384 bytes, or 16 KiB, so the capacity of 48
    // KiB holds exactly three.
    QPixmap tile(64, 64);
    tile.fill(Qt::red);
    for (const char *key : {"a", "b", "c"}) {
        UiKit::PixmapCache::insert(key, tile);
    }
    EXPECT_FALSE(UiKit::PixmapCache::find("a").isNull()); // a is now the most recent
    // The order of use is now b, c, a, so the fourth tile pushes out b instead of a.
    UiKit::PixmapCache::insert("d", tile);
    EXPECT_TRUE(UiKit::PixmapCache::contains("a"));
    EXPECT_FALSE(UiKit::PixmapCache::contains("b"));
    EXPECT_EQ(UiKit::PixmapCache::count(), 3);
    // The capacity is shared by the whole process, so it is raised again for the tests that run
    // afterwards.
    UiKit::PixmapCache::setCapacityKiB(64 * 1024);
    UiKit::PixmapCache::clear();
}

TEST(AppCardGeometry, CropScaledTable) {
    struct Case {
        QSize source, card;
        QColor left, right;
    } cases[] = {
        // 400 x 200 -> 200 x 100, cut at x 50: the green and blue stripes.
        {{400, 200}, {100, 100}, Qt::green, Qt::blue},
        {{200, 100}, {200, 100}, Qt::red, Qt::green},
    };
    for (const Case &c : cases) {
        const QImage cropped =
            AppCardImageView::cropScaled(QPixmap::fromImage(stripes(c.source.width(), c.source.height())),
                                         c.card.width(), c.card.height())
                .toImage();
        EXPECT_EQ(cropped.size(), c.card);
        // Samples 5 pixels in from each side stay clear of colours blended at the edges. In the
        // first case, x = 5 and x = 95 of the cut are x = 55 and x = 145 of the scaled picture,
        // inside green (50 to 99) and blue (100 to 149).
        EXPECT_EQ(QColor(cropped.pixel(5, c.card.height() / 2)), c.left);
        EXPECT_EQ(QColor(cropped.pixel(c.card.width() - 5, c.card.height() / 2)), c.right);
    }
    QImage tall(100, 400, QImage::Format_ARGB32);
    tall.fill(Qt::red);
    // The temporary painter ends with this statement, so the image is no longer being painted on
    // when it is converted below.
    QPainter(&tall).fillRect(QRect(0, 100, 100, 200), Qt::blue);
    const QImage cut = AppCardImageView::cropScaled(QPixmap::fromImage(tall), 50, 50).toImage();
    // 100 x 400 -> 50 x 200, cut at y 75: all of it from the blue middle.
    EXPECT_EQ(cut.size(), QSize(50, 50));
    // Rows 2 and 47 check both ends of the cut; one taken from the top of the picture would show
    // red here.
    EXPECT_EQ(QColor(cut.pixel(25, 2)), QColor(Qt::blue));
    EXPECT_EQ(QColor(cut.pixel(25, 47)), QColor(Qt::blue));
}

TEST(AppCardGeometry, IconSitsCentredOnItsBlurredEnlargement) {
    AppCardImageView card;
    card.setFixedSize(200, 100);
    // With both addresses empty nothing is requested; the card only supplies its size to
    // makeIconImage.
    card.init(QString(), QString());
    // A wide icon leaves white above and below it on the canvas, which the blur mixes in.
    QImage icon(60, 20, QImage::Format_ARGB32);
    icon.fill(Qt::red);
    const QImage composed = card.makeIconImage(icon);
    // The 60-pixel square is centred in the card: (200 - 60) / 2 = 70 and (100 - 60) / 2 = 20. The
    // sample at (100, 50) is its middle, and (2, 2) lies well outside it.
    ASSERT_EQ(composed.size(), QSize(200, 100));
    // The icon is drawn into (70, 20, 60, 60); around it is the blur, not plain red.
    EXPECT_EQ(QColor(composed.pixel(100, 50)), QColor(Qt::red));
    EXPECT_NE(QColor(composed.pixel(2, 2)), QColor(Qt::red));
    // A null image comes back as a null image, even with a null effect.
    EXPECT_TRUE(AppCardImageView::applyEffectToImage(QImage(), nullptr, 0).isNull());
}

TEST_F(ImageLoading, AppCardFallsBackToTheIconAndCropsCoversFromEitherSource) {
    quillon::test::LogCapture log;
    AppCardImageView both;
    both.setFixedSize(100, 100);
    both.init(QString(), QString());
    EXPECT_EQ(both.loadState(), 2);
    // Two empty addresses produce a single message, and the card fails at once.
    EXPECT_EQ(log.count("is not a valid url"), 1);

    AppCardImageView iconOnly;
    iconOnly.setFixedSize(200, 100);
    // The cover's scheme is not accepted, so the card logs it and loads the icon instead. The 60 x
    // 20 icon ends up as a picture of the card's full size.
    iconOnly.init("ftp://host/cover.png", url("/icon.png"));
    EXPECT_TRUE(log.has("info", "m_coverUrl:ftp://host/cover.png is not a valid url"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return iconOnly.loadState() == 1 && !iconOnly.hasRepliesInFlight(); }, 5000));
    EXPECT_EQ(iconOnly.imagePixmap().size(), QSize(200, 100));
    EXPECT_TRUE(diskCached(AppCardImageView::cacheKey(url("/icon.png"))));

    AppCardImageView cover;
    cover.setFixedSize(100, 100);
    cover.init(url("/wide.png"), QString());
    ASSERT_TRUE(QTest::qWaitFor([&] { return cover.loadState() == 1 && !cover.hasRepliesInFlight(); }, 5000));
    EXPECT_EQ(cover.imagePixmap().size(), QSize(100, 100));
    ASSERT_TRUE(diskCached(AppCardImageView::cacheKey(url("/wide.png"))));
    EXPECT_FALSE(Common::getCacheFilePath(url("/wide.png"), nullptr)) << "the card's keys are its own";

    // A new card finds the stored cover on disk and sends no request, so the count stays at 1.
    // This differs from ImageView, which still asks the server after a disk hit.
    AppCardImageView fromDisk;
    fromDisk.setFixedSize(100, 100);
    fromDisk.init(url("/wide.png"), QString());
    EXPECT_EQ(fromDisk.loadState(), 1);
    EXPECT_FALSE(fromDisk.hasRepliesInFlight());
    EXPECT_EQ(hits("/wide.png"), 1);
    EXPECT_EQ(fromDisk.imagePixmap().toImage(), cover.imagePixmap().toImage()) << "cropped like a download";
}

TEST_F(ImageLoading, AppCardFailuresAreNotCached) {
    for (const char *path : {"/broken.png", "/missing.png"}) {
        AppCardImageView card;
        card.setFixedSize(100, 100);
        card.init(url(path), QString());
        // Both conditions are awaited, so no reply is left open that could still write a cache
        // file after the check.
        ASSERT_TRUE(QTest::qWaitFor([&] { return card.loadState() == 2 && !card.hasRepliesInFlight(); }, 5000));
        EXPECT_FALSE(diskCached(AppCardImageView::cacheKey(url(path)))) << path;
    }
}

TEST_F(ImageLoading, AppCardUrlChanges) {
    AppCardImageView card;
    card.setFixedSize(100, 100);
    card.init(url("/missing.png"), url("/icon.png"));
    // A new cover wins over a new icon, and the old request is dropped.
    card.setUrls(url("/wide.png"), url("/other-icon.png"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return card.loadState() == 1 && !card.hasRepliesInFlight(); }, 5000));
    EXPECT_EQ(hits("/icon.png"), 0);
    // The next step expects state 1 without waiting, which works only once the cover is on disk.
    ASSERT_TRUE(diskCached(AppCardImageView::cacheKey(url("/wide.png"))));

    // Same cover, new non-empty icon: reloads (the cover serves from the disk cache).
    card.setUrls(url("/wide.png"), url("/icon.png"));
    EXPECT_EQ(card.loadState(), 1);
    // New empty cover, same icon: nothing happens.
    card.setUrls(QString(), url("/icon.png"));
    EXPECT_EQ(card.loadState(), 1);
    EXPECT_FALSE(card.hasRepliesInFlight());
}

} // namespace
