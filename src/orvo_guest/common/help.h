#pragma once

// Small helpers of the interface and the client library: pixel scaling, device
// pixel ratios, text in the interface font, SVG and QR images, window
// placement, JSON files, process names and the shared network manager.
//
//   QPixmap icon = Common::renderSvgForWidget(button, QSize(16, 16), ":/kit/close.svg");
//   int w = Common::getTextWidth(tr("Connect"), 14, QFont::Normal);
//
// Functions that touch widgets, screens, fonts, pixmaps or the cursor run on
// the GUI thread; the once-initialisations (network manager, flags) are
// thread-safe.

#include <cstdint>
#include <string>
#include <vector>

#include <QFont>
#include <QImage>
#include <QJsonObject>
#include <QPixmap>
#include <QSize>
#include <QString>

// getCommonSettingBool lives with the local configuration that owns the key.
#include "modules/coreapp/common/localconfig.h"

class QNetworkAccessManager;
class QScreen;
class QWidget;

namespace Common {

// The interface fonts are named as the program's designers chose them; this
// host maps them onto an installed family. Runs at application start-up.
void installFontSubstitutions();

// ---- scaling, DPI and screens ----
int scaled(int length);
double getDevicePixelRatio(const QWidget *widget, bool useWindow);
int getDevicePixelRatioInt(const QWidget *widget);
QScreen *getWidgetScreen(const QWidget *widget, bool useWindow);
double getMouseMonitorScaling(int x, int y);
bool isOsBelowWin8();

// ---- text in the interface font ("Microsoft YaHei UI") ----
QFont interfaceFont(int pixelSize, int weight);
int getTextWidth(const QString &text, int pixelSize, int weight);
QString elideText(const QString &text, int maxWidth, int pixelSize, Qt::TextElideMode mode, int weight,
                  int *elidedWidth = nullptr);

// ---- images ----
QPixmap renderSvgToPixmap(double ratio, const QSize &size, const QString &svgPath);
QPixmap renderSvgForWidget(const QWidget *widget, const QSize &size, const QString &svgPath);
QPixmap blurPixmap(const QPixmap &pixmap, int radius, bool halfSize);
// A null image for an empty text, a module size below 1, or a text too long
// for a code at the high error-correction level.
QImage createQrCodeImage(const QString &text, int moduleSize);

// ---- widgets and windows ----
bool isCursorInWidget(const QWidget *widget);
void moveToScreenCenter(QWidget *widget);
void logWindowRect(const std::string &tag, const QWidget *widget);

// One screen of a remote session as the screen lookup needs it.
struct ScreenTrack {
    int screenId = -1;
    int videoTrackIndex = -1;
};
int getScreenVideoTrackIndex(const std::vector<ScreenTrack> &screens, int screenId);

// ---- files and the file browser ----
QJsonObject readJsonFile(const std::string &path);
// Written aside and renamed over the file; false when anything fails.
bool writeJsonFile(const std::string &path, const QJsonObject &object);
// Opens the folder of an existing file in the desktop's file browser.
bool openExplorerFile(const QString &path);

// ---- processes ----
int64_t getParentProcessId(int64_t pid);
bool getProcessNameById(int64_t pid, char16_t *buffer, int capacity);
std::u16string getParentProcessName(int64_t pid);

// ---- identifiers, network, logging ----
QString createGuidString();
QNetworkAccessManager *getNetworkAccessManager();
void releaseNetworkAccessManager();
void logPrintf(const char *format, const char *text, int a, int b, int c, int d);

// ---- controlled-side version checks ----
bool checkControlledVersionSupport(const QString &controlledVersion);
bool checkControlledSupportMultiScreen(const QString &controlledVersion);
// Forgets the once-read file-transfer test flag (tests use their own sysroot).
void resetHelperFlagsForTesting();

} // namespace Common
