/*
 * Gathers helpers shared by the guest interface: screen and scaling lookup, text measuring, SVG,
 * blur and QR images, JSON files, process names and version checks for the controlled side. They
 * are free functions; the state that lasts between calls is the network manager and the cached
 * file_transfer_test setting, each behind its own mutex. Text measuring goes through
 * interfaceFont, SVG rendering for a widget through getDevicePixelRatio, and the parent name
 * lookup chains the two process lookups. Failed lookups come back as neutral values such as an
 * empty object, 1.0 or -1.
 */
#include "orvo_guest/common/help.h"

#include <cmath>
#include <mutex>

#include <QCoreApplication>
#include <QCursor>
#include <QDir>
#include <QFileInfo>
#include <QGraphicsBlurEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QSvgRenderer>
#include <QWidget>
#include <QWindow>
#include <qrcodegen/qrcodegen.hpp>
#include <spdlog/spdlog.h>

#include "base/log/log.h"
#include "biz_common/utils/hardware.h"
#include "biz_common/utils/machine_utils.h"
#include "modules/coreapp/common/localconfig.h"
#include "modules/coreapp/core_application.h"
#include "orvo_guest/common/upgradedatahelper.h"
#include "platform/atomic_file.h"
#include "platform/processes.h"

namespace Common {

namespace {

constexpr int kUiScaleFactor = 1;
constexpr char kDevelopmentVersion[] = "255.255.255.255";

// once limits creation to a single attempt, while mutex guards manager and released. released
// remembers that shutdown has come, so a first request made after it gets null and not a fresh
// manager.
struct NetworkManagerState {
    std::once_flag once;
    std::mutex mutex;
    QNetworkAccessManager *manager = nullptr;
    bool released = false;
};

// A function-local static is built on first use, and the language guarantees that concurrent first
// calls build it only once.
NetworkManagerState &networkState() {
    static NetworkManagerState s;
    return s;
}

// fileTransferTest means something only while fileTransferTestKnown is true; both are read and
// written under the mutex.
struct FlagState {
    std::mutex mutex;
    bool fileTransferTestKnown = false;
    bool fileTransferTest = false;
};

FlagState &flagState() {
    static FlagState s;
    return s;
}

// Reads the setting on the first call and answers from the cache afterwards, so a later change of
// the setting goes unnoticed until resetHelperFlagsForTesting is called. The lock is held during
// the read so that two threads cannot both do it.
bool fileTransferTestFlag() {
    FlagState &s = flagState();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.fileTransferTestKnown) {
        s.fileTransferTest = getCommonSettingBool("file_transfer_test", false);
        s.fileTransferTestKnown = true;
    }
    return s.fileTransferTest;
}

QString qs(const std::string &text) {
    return QString::fromStdString(text);
}

} // namespace

void installFontSubstitutions() {
    // The designers' families are not installed on this host; the CJK-capable
    // family that is installed stands in for all of them.
    const QString installed = "WenQuanYi Micro Hei";
    for (const char *family : {"Microsoft YaHei UI", "Microsoft YaHei", "Microsoft Sans Serif"}) {
        if (!QFont::substitutes(family).contains(installed)) {
            QFont::insertSubstitution(family, installed);
        }
    }
}

// Qt runs the registered function while the QCoreApplication is being constructed, so the
// substitutions are in place before any widget asks for a font.
Q_COREAPP_STARTUP_FUNCTION(installFontSubstitutions)

// ---------------------------------------------------------------------------
// Scaling, DPI and screens

int scaled(int length) {
    return length * kUiScaleFactor;
}

// Tries the native window's screen first, then the screen under the widget's centre, then the
// primary screen. A child widget often has no native window of its own, which is why useWindow
// switches to its top-level window. The result is null only when there is no primary screen
// either.
QScreen *getWidgetScreen(const QWidget *widget, bool useWindow) {
    QScreen *screen = nullptr;
    if (widget) {
        const QWidget *target = useWindow ? widget->window() : widget;
        if (const QWindow *handle = target->windowHandle()) {
            screen = handle->screen();
        }
        if (!screen) {
            screen = QGuiApplication::screenAt(target->mapToGlobal(target->rect().center()));
        }
    }
    return screen ? screen : QGuiApplication::primaryScreen();
}

// Follows the same order as getWidgetScreen but ends in 1.0 and not in the primary screen's ratio,
// so a widget that lies on no screen is treated as unscaled.
double getDevicePixelRatio(const QWidget *widget, bool useWindow) {
    if (!widget) {
        return 1.0;
    }
    const QWidget *target = useWindow ? widget->window() : widget;
    if (const QWindow *handle = target->windowHandle()) {
        if (handle->screen()) {
            return handle->devicePixelRatio();
        }
    }
    QScreen *screen = QGuiApplication::screenAt(target->mapToGlobal(target->rect().center()));
    return screen ? screen->devicePixelRatio() : 1.0;
}

int getDevicePixelRatioInt(const QWidget *widget) {
    // The cast cuts off the fraction, and the added 0.1 lifts values just under a whole number:
    // 1.95 gives 2, while 1.5 and 1.75 both give 1.
    return static_cast<int>(getDevicePixelRatio(widget, true) + 0.1);
}

// Takes a global position and returns the scaling of the screen there. A point in a gap between
// screens, or beyond them, is given to the nearest screen.
double getMouseMonitorScaling(int x, int y) {
    QScreen *nearest = QGuiApplication::screenAt(QPoint(x, y));
    if (!nearest) {
        // The nearest screen: the one whose geometry is closest to the point.
        int best = -1;
        for (QScreen *screen : QGuiApplication::screens()) {
            const QRect g = screen->geometry();
            // Distance to the screen on this axis, 0 when the point lies within its span. For a
            // screen from 0 to 1919, x = 2000 gives 81. The two axes are added, not combined as a
            // straight line.
            const int dx = x < g.left() ? g.left() - x : (x > g.right() ? x - g.right() : 0);
            const int dy = y < g.top() ? g.top() - y : (y > g.bottom() ? y - g.bottom() : 0);
            const int distance = dx + dy;
            // A negative best means no screen has been measured yet. On equal distances the screen
            // listed first stays.
            if (best < 0 || distance < best) {
                best = distance;
                nearest = screen;
            }
        }
    }
    if (!nearest) {
        LOG_INFO(LogModule::Global) << "MonitorFromPoint failed";
        return 1.0;
    }
    // 96 DPI counts as 100 percent, so 144 DPI gives 1.5.
    return nearest->logicalDotsPerInchX() / 96.0;
}

bool isOsBelowWin8() {
    return !Hardware::IsOsWin8OrAbove();
}

// ---------------------------------------------------------------------------
// Text

QFont interfaceFont(int pixelSize, int weight) {
    QFont font("Microsoft YaHei UI");
    font.setItalic(false);
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

// Measures with interfaceFont, so the result fits only text drawn with that same font, size and
// weight.
int getTextWidth(const QString &text, int pixelSize, int weight) {
    return QFontMetrics(interfaceFont(pixelSize, weight)).horizontalAdvance(text);
}

// Shortens the text only when it is wider than maxWidth; a text exactly that wide comes back
// unchanged. elidedWidth may be null; otherwise it receives the width of the text that is
// returned, shortened or not.
QString elideText(const QString &text, int maxWidth, int pixelSize, Qt::TextElideMode mode, int weight,
                  int *elidedWidth) {
    const QFontMetrics metrics(interfaceFont(pixelSize, weight));
    const int width = metrics.horizontalAdvance(text);
    if (width > maxWidth) {
        const QString elided = metrics.elidedText(text, mode, maxWidth);
        if (elidedWidth) {
            *elidedWidth = metrics.horizontalAdvance(elided);
        }
        return elided;
    }
    if (elidedWidth) {
        *elidedWidth = width;
    }
    return text;
}

// ---------------------------------------------------------------------------
// Images

QPixmap renderSvgToPixmap(double ratio, const QSize &size, const QString &svgPath) {
    // The pixmap is allocated in device pixels: 24 by 24 at a ratio of 1.5 becomes 36 by 36.
    QPixmap pixmap(static_cast<int>(std::round(size.width() * ratio)),
                   static_cast<int>(std::round(size.height() * ratio)));
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(svgPath);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    renderer.render(&painter, QRectF(pixmap.rect()));
    painter.end();
    // Set only after painting. Set earlier, it would also scale the painter's coordinates, and the
    // rectangle above, given in device pixels, would draw the image too large. With it, the 36
    // pixel pixmap takes up 24 logical units.
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

QPixmap renderSvgForWidget(const QWidget *widget, const QSize &size, const QString &svgPath) {
    return renderSvgToPixmap(getDevicePixelRatio(widget, true), size, svgPath);
}

// Blurs through an off-screen graphics scene. With halfSize the work is done on an image of half
// the width and height and the result is scaled back up, which costs less and makes the same
// radius reach about twice as far. A null pixmap or a radius of 0 or less returns the input as it
// is.
QPixmap blurPixmap(const QPixmap &pixmap, int radius, bool halfSize) {
    if (pixmap.toImage().isNull() || radius <= 0) {
        return pixmap;
    }
    const QImage source = halfSize ? pixmap.toImage().scaled(pixmap.width() / 2, pixmap.height() / 2,
                                                             Qt::KeepAspectRatio, Qt::SmoothTransformation)
                                   : pixmap.toImage();
    QImage target(source.size(), QImage::Format_ARGB32_Premultiplied);
    target.fill(Qt::transparent);
    if (!source.isNull()) {
        // Qt's own image blur is private API; the graphics-effect blur is its public face.
        QGraphicsScene scene;
        QGraphicsPixmapItem item(QPixmap::fromImage(source));
        auto *effect = new QGraphicsBlurEffect;
        effect->setBlurRadius(radius);
        effect->setBlurHints(QGraphicsBlurEffect::QualityHint);
        // The item takes ownership of the effect, so it is not deleted here.
        item.setGraphicsEffect(effect);
        scene.addItem(&item);
        QPainter painter(&target);
        // Naming the source rectangle maps the scene one to one onto the target; blur that spreads
        // past the edges is cut off.
        scene.render(&painter, QRectF(), QRectF(0, 0, source.width(), source.height()));
        painter.end();
        // addItem made the scene the owner of an item that lives on the stack; removeItem takes it
        // back so that the scene never deletes it.
        scene.removeItem(&item);
    }
    QPixmap result = QPixmap::fromImage(target);
    if (halfSize) {
        result = result.scaled(pixmap.width(), pixmap.height(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    return result;
}

// Draws each dark module as a filled square, so a code of 21 modules at moduleSize 4 gives an
// image of 84 by 84 pixels without a border. The encoder throws when the text is too long for the
// largest code, and the caller then gets a null image, as for an empty text.
QImage createQrCodeImage(const QString &text, int moduleSize) {
    if (text.isEmpty() || moduleSize <= 0) {
        return QImage();
    }
    const QByteArray utf8 = text.toUtf8();
    try {
        const qrcodegen::QrCode code = qrcodegen::QrCode::encodeText(utf8.constData(), qrcodegen::QrCode::Ecc::HIGH);
        const int side = code.getSize();
        QImage image(side * moduleSize, side * moduleSize, QImage::Format_RGB888);
        image.fill(Qt::white);
        QPainter painter(&image);
        for (int y = 0; y < side; ++y) {
            for (int x = 0; x < side; ++x) {
                if (code.getModule(x, y)) {
                    painter.fillRect(x * moduleSize, y * moduleSize, moduleSize, moduleSize, Qt::black);
                }
            }
        }
        return image;
    } catch (const std::exception &e) {
        LOG_WARN(LogModule::Global) << "createQrCodeImage, " << e.what();
        return QImage();
    }
}

// ---------------------------------------------------------------------------
// Widgets and windows

bool isCursorInWidget(const QWidget *widget) {
    if (!widget || !widget->isVisible()) {
        return false;
    }
    // Only the rectangle is tested, so a widget covered by another window still answers true.
    return widget->rect().contains(widget->mapFromGlobal(QCursor::pos()));
}

void moveToScreenCenter(QWidget *widget) {
    if (!widget) {
        return;
    }
    QScreen *screen = getWidgetScreen(widget, false);
    if (!screen) {
        return;
    }
    // The available area leaves out space reserved by the desktop, such as panels, and its origin
    // is not 0,0 on a second screen, hence the added x and y.
    const QRect area = screen->availableGeometry();
    const int x = area.x() + (area.width() - widget->width()) / 2;
    int y = area.y() + (area.height() - widget->height()) / 2;
    // A widget taller than the area would start above it: height 900 in an area of 800 gives -50
    // from the top. Holding it at the top keeps the upper part of the window reachable.
    if (y < area.top()) {
        y = area.top();
    }
    widget->move(x, y);
}

// The first line logs the widget's own geometry, which for a child is relative to its parent; the
// second logs its top-level window with the frame, in screen coordinates.
void logWindowRect(const std::string &tag, const QWidget *widget) {
    if (!widget) {
        return;
    }
    const QRect g = widget->geometry();
    logPrintf("%s-Qt window rect: %d,%d,%d,%d", tag.c_str(), g.x(), g.y(), g.width(), g.height());
    const QRect frame = widget->window()->frameGeometry();
    logPrintf("%s-Win32 rect: %d,%d,%d,%d", tag.c_str(), frame.left(), frame.top(), frame.width(), frame.height());
}

// -1 stands for "no screen" on the way in and "no track" on the way out. If an id occurs twice,
// the first entry wins.
int getScreenVideoTrackIndex(const std::vector<ScreenTrack> &screens, int screenId) {
    if (screenId == -1) {
        return -1;
    }
    for (const ScreenTrack &s : screens) {
        if (s.screenId == screenId) {
            return s.videoTrackIndex;
        }
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Files

QJsonObject readJsonFile(const std::string &path) {
    std::string content;
    if (!platform::readWholeFile(path, content)) {
        return QJsonObject();
    }
    // Everything from the first NUL on is dropped, because the JSON parser refuses a document
    // followed by other bytes. An unreadable file, malformed text and a top level that is not an
    // object all end as an empty object, which callers cannot tell from a stored {}.
    const size_t nul = content.find('\0');
    if (nul != std::string::npos) {
        content.resize(nul);
    }
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(content));
    return doc.isObject() ? doc.object() : QJsonObject();
}

bool writeJsonFile(const std::string &path, const QJsonObject &object) {
    const QFileInfo info(QString::fromStdString(path));
    QDir().mkpath(info.absolutePath());
    // Line breaks inside string values are written as escapes, so the raw newlines in this output
    // are layout only and the replacement below cannot change a value.
    QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Indented);
    // The file format ends its lines with CR LF.
    json.replace("\n", "\r\n");
    const int err = platform::writeFileAtomically(path, std::string_view(json.constData(), json.size()));
    if (err != 0) {
        LOG_WARN(LogModule::Global) << "writeJsonFile failed, errno " << err;
        return false;
    }
    return true;
}

bool openExplorerFile(const QString &path) {
    if (!QFileInfo::exists(path)) {
        LOG_INFO(LogModule::Global) << "File not exist, path: " << QDir::fromNativeSeparators(path);
        return false;
    }
    // The desktop's file browser shows the folder that holds the file.
    const QString folder = QFileInfo(path).absolutePath();
    platform::SpawnOptions options;
    // The file browser is started detached, so true means only that the spawn reported no error,
    // not that a folder window appeared.
    options.detached = true;
    uint32_t error = 0;
    platform::processApi().spawn({"xdg-open", QDir::toNativeSeparators(folder).toStdString()}, options, &error);
    return error == 0;
}

// ---------------------------------------------------------------------------
// Processes

int64_t getParentProcessId(int64_t pid) {
    // Takes a new snapshot for each call, so the answer describes that moment; a process that has
    // already ended gives -1.
    for (const platform::ProcessInfo &info : platform::processApi().snapshot()) {
        if (static_cast<int64_t>(info.pid) == pid) {
            return info.parentPid;
        }
    }
    return -1;
}

namespace {
// Copies at most capacity - 1 units and always adds the terminator: "System" into a capacity of 4
// becomes "Sys". Cutting the name still counts as success; only a null buffer or a capacity of 0
// or less fails.
bool writeName(const std::u16string &name, char16_t *buffer, int capacity) {
    if (!buffer || capacity <= 0) {
        return false;
    }
    const size_t n = std::min(name.size(), static_cast<size_t>(capacity - 1));
    name.copy(buffer, n);
    buffer[n] = u'\0';
    return true;
}
} // namespace

// The buffer receives text on failure too, such as "unknown(OpenProcess error)", so the return
// value is what tells a found name from a placeholder. Ids 0 and 8 get fixed names without a look
// at the process list.
bool getProcessNameById(int64_t pid, char16_t *buffer, int capacity) {
    writeName(u"", buffer, capacity);
    if (pid == 8) {
        return writeName(u"System", buffer, capacity);
    }
    if (pid == 0) {
        return writeName(u"System Idle Process", buffer, capacity);
    }
    for (const platform::ProcessInfo &info : platform::processApi().snapshot()) {
        if (static_cast<int64_t>(info.pid) == pid) {
            if (info.exeName.empty()) {
                writeName(u"unknown(GetModuleBaseName error)", buffer, capacity);
                return false;
            }
            return writeName(QString::fromStdString(info.exeName).toStdU16String(), buffer, capacity);
        }
    }
    writeName(u"unknown(OpenProcess error)", buffer, capacity);
    return false;
}

// Returns an empty name when the parent is not found, and drops the placeholder text that
// getProcessNameById leaves on failure. Names longer than 255 units are cut by the buffer.
std::u16string getParentProcessName(int64_t pid) {
    const int64_t parent = getParentProcessId(pid);
    if (parent < 0) {
        return {};
    }
    char16_t buffer[256] = {};
    if (!getProcessNameById(parent, buffer, 256)) {
        return {};
    }
    return std::u16string(buffer);
}

// ---------------------------------------------------------------------------
// Identifiers, network, logging

QString createGuidString() {
    // The leading :: picks the global function; without it the name would resolve to this very
    // function.
    return QString::fromStdU16String(::createGuidString());
}

// Creates the manager on the first call and hands out the same one until it is released, then null
// for good, since call_once does not run again. Callers must check for null and must not delete
// it. As a QObject it belongs to the thread that made the first call.
QNetworkAccessManager *getNetworkAccessManager() {
    NetworkManagerState &s = networkState();
    std::call_once(s.once, [&s] {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.released) {
            s.manager = new QNetworkAccessManager();
        }
    });
    // The lock is taken again because releaseNetworkAccessManager may clear the pointer from
    // another thread.
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.manager;
}

void releaseNetworkAccessManager() {
    NetworkManagerState &s = networkState();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.manager) {
        // deleteLater leaves the deletion to the event loop of the manager's own thread, so events
        // in progress there can finish first.
        s.manager->deleteLater();
        s.manager = nullptr;
    }
    // Set even when no manager existed, so that a first request after this point does not create
    // one.
    s.released = true;
}

// The arguments have a fixed shape, one text followed by four integers, so a format must use them
// in that order. Nothing is logged when spdlog has no default logger.
void logPrintf(const char *format, const char *text, int a, int b, int c, int d) {
    auto logger = spdlog::default_logger();
    if (!logger || !format) {
        return;
    }
    logger->info(formatPrintf(format, text, a, b, c, d));
}

// ---------------------------------------------------------------------------
// Controlled-side version checks

bool checkControlledVersionSupport(const QString &controlledVersion) {
    // An empty version is refused here, unlike in VersionData, where it stands for the highest
    // one.
    if (controlledVersion.isEmpty()) {
        return false;
    }
    QString lowest = "2.4.1.0";
    if (fileTransferTestFlag()) {
        // In the test environment the lowest accepted version is our own, so an older controlled
        // side is refused even if it is above 2.4.1.0.
        lowest = qs(CoreApplication::getApplicationVersion());
        LOG_INFO(LogModule::Global) << "Test env, lowest support version: " << lowest
                                    << ", controlled version: " << controlledVersion;
        if (lowest == kDevelopmentVersion || controlledVersion == kDevelopmentVersion) {
            return true;
        }
    } else {
        LOG_INFO(LogModule::Global) << "Release env, lowest support version: " << lowest
                                    << ", controlled version: " << controlledVersion;
    }
    return !Upgrade::versionLessThan(controlledVersion, lowest);
}

bool checkControlledSupportMultiScreen(const QString &controlledVersion) {
    if (controlledVersion.isEmpty()) {
        return false;
    }
    const QString lowest = "4.0.0.0";
    if (LocalConfig::isReportTestEnv()) {
        if (qs(CoreApplication::getApplicationVersion()) == kDevelopmentVersion ||
            controlledVersion == kDevelopmentVersion) {
            LOG_INFO(LogModule::Global) << "Version is 255, support";
            return true;
        }
        LOG_INFO(LogModule::Global) << "Test env, lowest support version: " << lowest
                                    << ", controlled version: " << controlledVersion;
    } else {
        LOG_INFO(LogModule::Global) << "Release env, lowest support version: " << lowest
                                    << ", controlled version: " << controlledVersion;
    }
    return !Upgrade::versionLessThan(controlledVersion, lowest);
}

// Clearing the known flag is enough: the next fileTransferTestFlag call reads the setting again
// and overwrites the old value.
void resetHelperFlagsForTesting() {
    FlagState &s = flagState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.fileTransferTestKnown = false;
}

} // namespace Common
