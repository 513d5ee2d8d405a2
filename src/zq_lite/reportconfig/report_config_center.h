#pragma once

// Fetches the daily report limits from the business API at start-up and every
// 24 hours and applies them; new event limits are passed on through
// sigServerRefreshZentrikConfig so that the local service gets them too.
// Lives on the GUI thread: the business answer arrives on a request-runner
// thread and only crosses back through the queued connections of the two
// "arrived" signals.
//
//   startReportConfig();   // the application start-up, once the service proxy exists
#include <chrono>

#include <QDate>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class ReportConfigCenter : public QObject {
    Q_OBJECT
public:
    static constexpr int kRefreshIntervalMs = 86400000;

    // The process-wide object, created on the first call on the calling
    // thread (the query goes out and the timer starts); never destroyed.
    static ReportConfigCenter *instance();

    // A separate object with its own refresh interval (tests); the process uses instance().
    explicit ReportConfigCenter(int refreshIntervalMs = kRefreshIntervalMs);
    ~ReportConfigCenter() override;

    // Deletes the counter files of days before today's UTC+8 date (the date
    // the files are named by).
    static void removeExpiredReportedFiles();
    static void removeExpiredReportedFiles(std::chrono::system_clock::time_point now);

    void startRefreshTimer();
    void stopRefreshTimer();
    QTimer *refreshTimer() const { return refresh_timer; }

signals:
    void sigZentrikConfigArrived(const QString &data);
    void sigZentrikAppViewLimitArrived(const QString &data);
    void sigServerRefreshZentrikConfig(const QString &data);

private slots:
    void startZentrikConfig();
    void onZentrikConfigArrived(const QString &data);
    void onZentrikAppViewLimitArrived(const QString &data);

private:
    int refreshIntervalMs_;
    QPointer<QTimer> refresh_timer;
};

// The date in a counter file's base name ("client_reported_20240131"); an
// invalid QDate when the name has no such date.
QDate parseReportedFileDate(const QString &baseName);

// Sends every event-limit text the centre applies to the local service (command 20).
void connectRefreshToService(ReportConfigCenter *center);

// Creates the process-wide centre, passes every applied event-limit text to
// the local service (command 20) and removes the counter files of past days.
void startReportConfig();
