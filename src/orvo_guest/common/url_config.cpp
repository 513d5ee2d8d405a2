/*
 * Supplies the addresses of the client's web pages, and fits or measures interface text. Until an
 * answer has arrived, a request for addresses sends a query; handleAnswer then builds the map from
 * the defaults, overlays what the remote JSON supplies, keeps it in urls_ and passes it on, and
 * later requests are served from there. The mutex guards urls_ on both paths and stays locked
 * while a callback runs. The text functions share no state: the two embedded eliders differ in the
 * splitter they hand to elideEmbedded, and the measuring functions estimate from font advances
 * without laying the text out.
 */
#include "orvo_guest/common/url_config.h"

#include <cmath>

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <QApplication>
#include <QDesktopWidget>
#include <QFontMetrics>
#include <QScreen>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>

#include "base/log/log.h"
#include "biz_common/vrel-business/src/vrel_deployment.h"
#include "biz_common/vrel-business/src/vrel_responses.h"
#include "biz_common/vrel-business/src/vrelbusinessfacade.h"

namespace Common {

namespace {

constexpr char kConfigName[] = "win_h5_entrance_url_config";
// Remote texts larger than this are not configuration.
constexpr size_t kMaxConfigBytes = 64 * 1024;

} // namespace

UrlConfig::UrlMap UrlConfig::defaultUrls() {
    // The host belongs to the deployment, like the business API's own hosts.
    const std::string host = VrelDeployment::current().webHost;
    // Holds an entry for each UrlKind. handleAnswer starts from this map and only overwrites
    // values, so callers can use at() with any kind even when the remote configuration is
    // incomplete.
    return {{CloudDevicePage, host + "/cloud-device"},
            {PurchaseCenterPage, host + "/recharge/win"},
            {ConsumptionRecordPage, host + "/consumption-record"}};
}

// Requests made before the first answer each send their own query. The lock is still held while
// the query is handed over and handleAnswer takes the same non-recursive mutex, so the handler
// must not run inside queryConfigures on this thread.
void UrlConfig::get_config_and_go(Callback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (urls_) {
        callback(*urls_);
        return;
    }
    auto handler =
        toWeakCallback([this, callback](const QueryMultiConfigureResponse &answer) { handleAnswer(answer, callback); });
    VrelBusinessFacade::queryConfigures({kConfigName}, handler);
}

void UrlConfig::handleAnswer(const QueryMultiConfigureResponse &answer, const Callback &callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The defaults go in before anything can fail. A missing, oversized or malformed configuration
    // therefore still leaves a usable map, and since urls_ is now set, later requests get that map
    // without a new query.
    urls_ = std::make_unique<UrlMap>(defaultUrls());
    auto found = answer.configures.find(kConfigName);
    if (found == answer.configures.end()) {
        LOG_ERROR(LogModule::Global) << "[cpc] "
                                     << "parse url config error: "
                                     << "config not found";
    } else if (found->second.size() > kMaxConfigBytes) {
        LOG_ERROR(LogModule::Global) << "[cpc] "
                                     << "parse url config error: "
                                     << "config too large";
    } else {
        try {
            // The configuration is one flat object; the parser refuses deep nesting
            // itself, before anything recurses over the result.
            Poco::JSON::Parser parser;
            parser.setDepth(64);
            const Poco::Dynamic::Var parsed = parser.parse(found->second);
            Poco::JSON::Object::Ptr object = parsed.extract<Poco::JSON::Object::Ptr>();
            // Members are applied in this order. If converting one throws, those before it keep
            // their remote address and the rest stay at their defaults.
            const std::pair<const char *, int> members[] = {{"purchase_center", PurchaseCenterPage},
                                                            {"consumption_record", ConsumptionRecordPage},
                                                            {"cloud_device", CloudDevicePage}};
            for (const auto &[key, kind] : members) {
                if (object->has(key)) {
                    (*urls_)[kind] = object->get(key).convert<std::string>();
                }
            }
            for (const auto &[kind, url] : *urls_) {
                LOG_INFO(LogModule::Global) << "[cpc] "
                                            << "url [" << kind << "] = " << url;
            }
        } catch (const Poco::Exception &e) {
            LOG_ERROR(LogModule::Global) << "[cpc] "
                                         << "parse url config error: " << e.displayText();
        } catch (const std::exception &e) {
            // A parsed value that is not an object fails the extraction above.
            LOG_ERROR(LogModule::Global) << "[cpc] "
                                         << "parse url config error: " << e.what();
        }
    }
    if (callback) {
        callback(*urls_);
    }
}

// ---------------------------------------------------------------------------
// Text fitting

double getScreenDevicePixelRatio(const QWidget *widget) {
    int number = widget ? QApplication::desktop()->screenNumber(widget) : -1;
    const QList<QScreen *> screens = QGuiApplication::screens();
    // Without a widget, or with one that is on no screen, the number is -1 and the first screen is
    // used; with no screens at all the ratio is 1.0.
    if (number < 0) {
        number = 0;
    }
    return number < screens.size() ? screens[number]->devicePixelRatio() : 1.0;
}

QString elideToWidth(const QString &text, int width, const QFont &font, Qt::TextElideMode mode) {
    const QFontMetrics metrics(font);
    // Text whose advance equals the width still fits and is returned unchanged.
    if (width < metrics.horizontalAdvance(text)) {
        return metrics.elidedText(text, mode, width);
    }
    return text;
}

namespace {

using Splitter = std::function<void(const QString &, QStringList &)>;

// Shortens only `part`, for example a name inside a sentence, until the whole text wraps into
// maxLines. It drops one character at a time from the end of the part and splits again: "abc" is
// tried as "ab...", "a..." and "...". If even "..." leaves too many lines, that last form is
// returned, so the limit is not guaranteed.
QString elideEmbedded(const QString &text, const QString &part, int maxLines, const Splitter &split) {
    if (part.isEmpty() || !text.contains(part, Qt::CaseSensitive)) {
        return text;
    }
    const QStringList pieces = text.split(part, Qt::KeepEmptyParts, Qt::CaseSensitive);
    // Two pieces mean the part occurs exactly once. With more occurrences it is unclear which one
    // to shorten, so the text stays whole.
    if (pieces.size() != 2) {
        return text;
    }
    const QString &head = pieces[0];
    const QString &tail = pieces[1];
    QStringList lines;
    split(text, lines);
    if (lines.size() <= maxLines) {
        return text;
    }
    QString remaining = part;
    while (!remaining.isEmpty()) {
        remaining.chop(1);
        // The splitters append to the list, so the lines of the previous attempt must go first.
        lines.clear();
        split(head + remaining + "..." + tail, lines);
        if (lines.size() <= maxLines) {
            break;
        }
    }
    return head + remaining + "..." + tail;
}

} // namespace

QString elideEmbeddedTextByLayout(const QFont &font, QTextOption::WrapMode wrapMode, const QString &text,
                                  const QString &part, int width, int maxLines) {
    return elideEmbedded(text, part, maxLines, [&](const QString &candidate, QStringList &lines) {
        splitWrappedLines(font, wrapMode, candidate, width, lines);
    });
}

QString elideEmbeddedText(const QFont &font, QTextOption::WrapMode wrapMode, const QString &text, const QString &part,
                          int width, int maxLines, QTextEdit *widget) {
    return elideEmbedded(text, part, maxLines, [&](const QString &candidate, QStringList &lines) {
        splitWrappedLinesByWidget(font, wrapMode, candidate, width, lines, widget);
    });
}

void splitWrappedLines(const QFont &font, QTextOption::WrapMode wrapMode, const QString &text, int width,
                       QStringList &lines) {
    if (width <= 0 || text.isEmpty()) {
        return;
    }
    QTextLayout layout(text, font);
    layout.setCacheEnabled(true);
    QTextOption option = layout.textOption();
    option.setWrapMode(wrapMode);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal y = 0;
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) {
            break;
        }
        // The width decides how much text the line takes, so it must be set before the height and
        // the text range are read.
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
        lines << text.mid(line.textStart(), line.textLength());
    }
    layout.endLayout();
}

// Lets the widget's own document do the wrapping, so the result follows the widget's settings; the
// wrap mode argument is ignored. The widget is changed for good: it keeps the font, the fixed
// width and the text measured last. Without a widget no lines are added, and elideEmbedded then
// takes the text as fitting.
void splitWrappedLinesByWidget(const QFont &font, QTextOption::WrapMode, const QString &text, int width,
                               QStringList &lines, QTextEdit *widget) {
    if (width <= 0 || text.isEmpty() || !widget) {
        return;
    }
    widget->setFont(font);
    widget->document()->setTextWidth(width);
    widget->setFixedWidth(width);
    widget->setPlainText(text);
    for (QTextBlock block = widget->document()->begin(); block.isValid(); block = block.next()) {
        QTextLayout *layout = block.layout();
        if (!layout) {
            continue;
        }
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            // Line positions count from the start of their block, not of the whole document.
            lines << block.text().mid(line.textStart(), line.textLength());
        }
    }
}

namespace {
// Rows a piece of advance `advance` takes at `width`: ceil(advance / width).
int rowsOf(int advance, int width) {
    // Integer form of the ceiling, for a width above 0: at width 100, an advance of 250 gives 349
    // / 100 = 3, 200 gives 299 / 100 = 2, and 0 gives 0.
    return (advance + width - 1) / width;
}
} // namespace

// Each piece overwrites the result, so the one after the last newline decides. At width 100 an
// advance of 250 takes 3 rows and leaves 250 - 200 = 50; an advance of 200 gives 100, a full row.
// An empty last piece also gives the full width.
int getLastLineWidth(const QFont &font, const QString &text, int width) {
    if (width <= 0) {
        return 0;
    }
    const QFontMetrics metrics(font);
    int result = width;
    for (const QString &piece : text.split('\n', Qt::KeepEmptyParts)) {
        const int advance = metrics.horizontalAdvance(piece);
        const int rows = rowsOf(advance, width);
        result = rows == 0 ? width : advance - width * (rows - 1);
    }
    return result;
}

// Assumes that rows fill up to the width, so wrapping at word boundaries can need more rows than
// this. An empty piece between two newlines adds none.
unsigned getWrappedLineCount(const QFont &font, const QString &text, int width) {
    if (width <= 0) {
        return 0;
    }
    const QFontMetrics metrics(font);
    unsigned rows = 0;
    for (const QString &piece : text.split('\n', Qt::KeepEmptyParts)) {
        rows += static_cast<unsigned>(rowsOf(metrics.horizontalAdvance(piece), width));
    }
    return rows;
}

// Each row counts one pixel more than the font height: 3 rows at height 16 give 51.
int getWrappedTextHeight(const QFont &font, const QString &text, int width) {
    return (QFontMetrics(font).height() + 1) * static_cast<int>(getWrappedLineCount(font, text, width));
}

QSize getTextSize(const QString &text, const QFont &font) {
    const QFontMetrics metrics(font);
    return QSize(metrics.horizontalAdvance(text), metrics.height());
}

int getTextAdvance(const QFont &font, const QString &text) {
    return QFontMetrics(font).horizontalAdvance(text);
}

// The -1 values leave point size and weight at Qt's defaults.
QFont getDefaultFont() {
    return QFont("Microsoft YaHei, Microsoft Sans Serif", -1, -1, false);
}

} // namespace Common
