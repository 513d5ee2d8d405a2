#pragma once

// The addresses of the web pages the client opens, with built-in defaults that
// the remote configuration value "win_h5_entrance_url_config" may replace; and
// the text fitting functions of the interface.
//
//   urlConfig.get_config_and_go([](const Common::UrlConfig::UrlMap &urls) {
//       open(urls.at(Common::UrlConfig::PurchaseCenterPage));
//   });
//
// get_config_and_go may be called from any thread. The callback runs with the
// object's mutex held (on the caller's thread once the map is loaded, else on
// the business API's worker), so it must not call get_config_and_go again.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <QFont>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTextOption>

#include "xbase/weak_callback.h"

class QTextEdit;
class QWidget;
struct QueryMultiConfigureResponse;

namespace Common {

class UrlConfig : public xbase::SupportWeakCallback {
public:
    enum UrlKind { CloudDevicePage = 0, PurchaseCenterPage = 1, ConsumptionRecordPage = 2 };
    using UrlMap = std::map<int, std::string>;
    using Callback = std::function<void(const UrlMap &)>;

    void get_config_and_go(Callback callback);

    // The defaults live on the deployment's web host (its file's "web_host").
    static UrlMap defaultUrls();

    // Handles one answer of the remote query and hands the map to the callback.
    void handleAnswer(const QueryMultiConfigureResponse &answer, const Callback &callback);

private:
    std::unique_ptr<UrlMap> urls_;
    std::mutex mutex_;
};

// ---- text fitting ----
double getScreenDevicePixelRatio(const QWidget *widget);
QString elideToWidth(const QString &text, int width, const QFont &font, Qt::TextElideMode mode);
QString elideEmbeddedTextByLayout(const QFont &font, QTextOption::WrapMode wrapMode, const QString &text,
                                  const QString &part, int width, int maxLines);
QString elideEmbeddedText(const QFont &font, QTextOption::WrapMode wrapMode, const QString &text, const QString &part,
                          int width, int maxLines, QTextEdit *widget);
void splitWrappedLines(const QFont &font, QTextOption::WrapMode wrapMode, const QString &text, int width,
                       QStringList &lines);
void splitWrappedLinesByWidget(const QFont &font, QTextOption::WrapMode wrapMode, const QString &text, int width,
                               QStringList &lines, QTextEdit *widget);
// For a width of 0 or less these three give 0.
int getLastLineWidth(const QFont &font, const QString &text, int width);
unsigned getWrappedLineCount(const QFont &font, const QString &text, int width);
int getWrappedTextHeight(const QFont &font, const QString &text, int width);
QSize getTextSize(const QString &text, const QFont &font);
int getTextAdvance(const QFont &font, const QString &text);
QFont getDefaultFont();

} // namespace Common
