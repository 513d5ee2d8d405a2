/*
 * Queries the business API for two limit texts, applies them to ReportEnv::limits() and clears out
 * counter files of past days. The constructor sends the first query and starts the timer that
 * repeats it. An answer is re-emitted as a signal, and its queued connection runs the matching
 * slot on the object's own thread, where the limits are updated. The event-limit text then travels
 * on through sigServerRefreshZentrikConfig to the service proxy. The file cleanup is static and
 * shares no state with the object.
 */
#include "zq_lite/reportconfig/report_config_center.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <QTimer>

#include "base/log/log.h"
#include "biz_common/vrel-business/src/vrelbusinessfacade.h"
#include "biz_common/zentrik-config/zentrikconfig.h"
#include "modules/coreapp/control/ipc_svr_proxy/ipc_svr_proxy.h"
#include "modules/coreapp/core_application.h"
#include "modules/coreapp/utils/data_report/report_env.h"

namespace {

constexpr const char *kLogModule = "REPORT_CONFIG";
constexpr const char *kEventLimitName = "event_report_limit";
constexpr const char *kAppViewLimitName = "app_viewscreen_limit";

// Today's date as the counter files are named: the UTC+8 calendar date.
QDate reportedFileToday(std::chrono::system_clock::time_point now) {
    const QString name = QString::fromStdU16String(
        BizCommon::ZentrikConfig::reportedFileNameAt(BizCommon::ZentrikConfig::kClientKind, now));
    return parseReportedFileDate(QFileInfo(name).completeBaseName());
}

} // namespace

// "client_reported_20240131" splits into three parts, and the last yields 2024, 1 and 31. Letters
// among the digits make toInt() return 0, so "2024ab01" has month 0 and gives an invalid date.
QDate parseReportedFileDate(const QString &baseName) {
    const QStringList parts = baseName.split(QLatin1Char('_'), Qt::KeepEmptyParts);
    if (parts.size() != 3 || parts[2].size() != 8) {
        return QDate();
    }
    const QString &digits = parts[2];
    return QDate(digits.mid(0, 4).toInt(), digits.mid(4, 2).toInt(), digits.mid(6, 2).toInt());
}

ReportConfigCenter *ReportConfigCenter::instance() {
    static ReportConfigCenter *center = new ReportConfigCenter();
    return center;
}

ReportConfigCenter::ReportConfigCenter(int refreshIntervalMs)
    : QObject(nullptr), refreshIntervalMs_(refreshIntervalMs) {
    // Both connections must exist before the query goes out, since a signal emitted without a
    // receiver is lost.
    connect(this, &ReportConfigCenter::sigZentrikConfigArrived, this, &ReportConfigCenter::onZentrikConfigArrived,
            Qt::QueuedConnection);
    connect(this, &ReportConfigCenter::sigZentrikAppViewLimitArrived, this,
            &ReportConfigCenter::onZentrikAppViewLimitArrived, Qt::QueuedConnection);
    startZentrikConfig();
    startRefreshTimer();
}

ReportConfigCenter::~ReportConfigCenter() {
    stopRefreshTimer();
}

void ReportConfigCenter::startRefreshTimer() {
    if (!refresh_timer) {
        refresh_timer = new QTimer(this);
        refresh_timer->setInterval(refreshIntervalMs_);
        refresh_timer->setSingleShot(false);
        connect(refresh_timer, &QTimer::timeout, this, &ReportConfigCenter::startZentrikConfig);
    }
    refresh_timer->start();
}

void ReportConfigCenter::stopRefreshTimer() {
    if (refresh_timer) {
        refresh_timer->stop();
        refresh_timer->deleteLater();
        // Cleared at once because deleteLater() may leave the timer alive for a while; a following
        // startRefreshTimer() then builds a new one instead of restarting the dying one.
        refresh_timer = nullptr;
    }
}

void ReportConfigCenter::startZentrikConfig() {
    QPointer<ReportConfigCenter> guard(this);
    // One request carries both names. A name absent from the answer emits nothing, so its limits
    // stay as they were.
    VrelBusinessFacade::queryConfigures(
        {kEventLimitName, kAppViewLimitName}, [guard](const QueryMultiConfigureResponse &response) {
            // The map is ordered by name, so the page-title limits go first.
            for (const auto &[name, text] : response.configures) {
                if (!guard) {
                    return;
                }
                if (name == kEventLimitName) {
                    emit guard->sigZentrikConfigArrived(QString::fromStdString(text));
                } else if (name == kAppViewLimitName) {
                    emit guard->sigZentrikAppViewLimitArrived(QString::fromStdString(text));
                }
            }
        });
}

void ReportConfigCenter::onZentrikConfigArrived(const QString &data) {
    // An empty text counts as a failed query: the limits in force stay, nothing is passed on, and
    // the next timer tick asks again.
    if (data.isEmpty()) {
        LOG_INFO(kLogModule) << "queryConfigure event_report_limit failed";
        return;
    }
    ReportEnv::limits().readConfig(data.toStdString());
    emit sigServerRefreshZentrikConfig(data);
}

void ReportConfigCenter::onZentrikAppViewLimitArrived(const QString &data) {
    if (data.isEmpty()) {
        LOG_INFO(kLogModule) << "queryConfigure app_viewscreen_limit failed";
        return;
    }
    ReportEnv::limits().readAppViewLimitConfig(data.toStdString());
}

void ReportConfigCenter::removeExpiredReportedFiles() {
    removeExpiredReportedFiles(std::chrono::system_clock::now());
}

void ReportConfigCenter::removeExpiredReportedFiles(std::chrono::system_clock::time_point now) {
    const std::u16string folder = BizCommon::ZentrikConfig::zentrikFolder();
    if (folder.empty()) {
        return;
    }
    QDir dir(QString::fromStdU16String(folder));
    if (!dir.exists()) {
        return;
    }
    const QFileInfoList files = dir.entryInfoList(QDir::Files, QDir::NoSort);
    if (files.isEmpty()) {
        return;
    }
    const QDate today = reportedFileToday(now);
    for (const QFileInfo &file : files) {
        if (file.suffix() != QLatin1String("ini")) {
            continue;
        }
        const QString base = file.baseName();
        if (!base.startsWith(QLatin1String("client_reported_")) &&
            !base.startsWith(QLatin1String("server_reported_"))) {
            continue;
        }
        // This check must stay although the parser repeats it: the parser returns an invalid date
        // for a wrong shape too, and invalid dates are deleted below. So "client_reported_2024" is
        // kept, while "client_reported_20240230" is removed.
        const QStringList parts = base.split(QLatin1Char('_'), Qt::KeepEmptyParts);
        if (parts.size() != 3 || parts[2].size() != 8) {
            continue;
        }
        // An impossible date counts as before every date.
        const QDate date = parseReportedFileDate(base);
        // Strictly earlier, so today's file, still in use, and later-dated ones stay. At 17:00 UTC
        // on 30 January it is already the 31st in UTC+8, and the file of the 30th goes.
        if (!date.isValid() || date < today) {
            QFile::remove(file.absoluteFilePath());
        }
    }
}

void connectRefreshToService(ReportConfigCenter *center) {
    // With the centre as context, the connection ends with it. Every call adds another connection,
    // so a second call would send each text twice.
    QObject::connect(center, &ReportConfigCenter::sigServerRefreshZentrikConfig, center, [](const QString &data) {
        // The proxy is looked up at each signal: it may be gone at shutdown.
        CoreApplication *app = CoreApplication::existingInstance();
        if (IpcSvrProxy *proxy = app ? app->getIpcSvrProxy() : nullptr) {
            proxy->sendRefreshZentrikConfig(data.toUtf8().toStdString());
        }
    });
}

void startReportConfig() {
    // The first query is already out when this connects, but its answer waits in the event queue
    // of this thread, so the service still gets the first text.
    connectRefreshToService(ReportConfigCenter::instance());
    ReportConfigCenter::removeExpiredReportedFiles();
}
