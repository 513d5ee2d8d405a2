#pragma once

// The window that hands the user over to the full client: it describes it and,
// on request, downloads its installer from the release service into the
// host's temporary folder and opens it. The installer streams to a temporary
// file beside its place, in bounded memory, and is renamed into place only
// when whole; a transfer that stalls fails. Closing while a download runs or has
// failed asks for confirmation in a card over the dimmed window. The dialog
// deletes itself on every way out.
//
//   auto *dialog = new ZqLiteOfficialDialog(mainWindow);
//   dialog->show();
//
// GUI thread only; the network replies deliver their signals there.

#include <memory>

#include <QByteArray>
#include <QElapsedTimer>
#include <QNetworkReply>
#include <QPointer>
#include <QSaveFile>
#include <QString>
#include <QUrl>

#include "orvo_guest/uikit/basic_window/BasicMainWindow.h"
#include "zq_lite/official/zq_lite_overlay.h"

class QLabel;
class QNetworkAccessManager;
class QPushButton;
class QStackedWidget;
class QTimer;

namespace UiKit {
class TextPushButton;
}

class ZqLiteOfficialDialog : public BasicMainWindow {
    Q_OBJECT
public:
    enum State { Idle = 0, Downloading = 1, Launched = 2, Failed = 3 };
    static constexpr int kWidth = 680;
    static constexpr int kHeight = 480;
    static constexpr int kTrackWidth = 520;
    static constexpr char kInstallerFileName[] = "OrvoRemote_Setup.exe";
    static constexpr char kDefaultChannel[] = "gwqd";
    // A download that receives nothing for this long fails.
    static constexpr int kStallTimeoutMs = 60 * 1000;
    // What the reply may hold before Qt's network thread waits for it to be
    // written out, and the size of each write. Qt hands the body over a few
    // KiB at a time, one posted event each (two while the reply has room);
    // while the reply is full, its network thread gathers what arrives into
    // one larger piece. Measured on a loopback download: at 128 KiB the body
    // crosses with less than half the wake-ups it takes at 1 MiB or more.
    static constexpr qint64 kReadBufferBytes = 128 << 10;
    // How often a running download is looked at: whether it stalled, and
    // what the reply holds below a write's size.
    static constexpr int kWatchIntervalMs = 250;

    explicit ZqLiteOfficialDialog(QWidget *parent = nullptr);
    ~ZqLiteOfficialDialog() override;

    // Whether the full client is installed; its executable goes to exePath.
    static bool isOfficialInstalled(QString *exePath);
    static QString getChannel();
    static QUrl getDownloadUrl();
    static QString getInstallerPath();
    static QString formatSize(qint64 bytes);
    // The close confirmation card is private to the dialog; its meta-object is not.
    static const QMetaObject *closeConfirmCardMetaObject();

    void startDownload();
    // For tests: the stall bound of the next download.
    void setStallTimeout(int ms) { stallTimeoutMs = ms; }
    // The running reply's progress: the bar and "received / total".
    void onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal);

    int state() const { return state_; }
    QStackedWidget *pages() const { return stack; }
    QWidget *progressBarFill() const { return progressFill; }
    QLabel *status() const { return statusLabel; }
    QLabel *sizeText() const { return sizeLabel; }
    UiKit::TextPushButton *retry() const { return retryButton; }
    UiKit::TextPushButton *start() const { return startButton; }
    QPushButton *closeBtn() const { return closeButton; }
    ZqLiteOverlay *confirmOverlay() const { return overlay; }
    QNetworkReply *runningReply() const { return reply; }

signals:
    void closeRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void initUi();
    void onDownloadFinished();
    void onDownloadData();
    // Writes what the reply holds to the installer's temporary file; false,
    // with the download failed, when it cannot be taken.
    bool writeArrived();
    void watchDownload();
    void onDownloadError();
    void switchToDownloading();
    void switchToError();
    void onRetry();
    void showCloseConfirm();
    void doForceClose();
    void launchInstaller();
    void cancelReply();
    void closeAndDelete();

    QWidget *titleArea = nullptr;
    QPushButton *closeButton = nullptr;
    QStackedWidget *stack = nullptr;
    QPointer<QWidget> startPage;
    UiKit::TextPushButton *startButton = nullptr;
    QWidget *progressTrack = nullptr;
    QWidget *progressFill = nullptr;
    QLabel *statusLabel = nullptr;
    QLabel *sizeLabel = nullptr;
    UiKit::TextPushButton *retryButton = nullptr;
    QPointer<ZqLiteOverlay> overlay;
    QNetworkAccessManager *network = nullptr;
    QPointer<QNetworkReply> reply;
    // The installer being written; null when no download runs.
    std::unique_ptr<QSaveFile> saving;
    qint64 saved = 0;
    // The answer's encoding is looked at once, before its first byte is written.
    bool encodingChecked = false;
    // What one write takes out of the reply; allocated while a download runs.
    QByteArray chunk;
    int stallTimeoutMs = kStallTimeoutMs;
    // Looks at the running download at a human rate (Qt's own transfer
    // time-out restarts a timer, through one more posted event, for each few
    // KiB received).
    QTimer *downloadWatch = nullptr;
    // Bytes taken in at the watch's last look, and the time since they changed.
    qint64 seenAtLook = -1;
    QElapsedTimer sinceArrival;
    int state_ = Idle;
    qint64 received = 0;
    qint64 total = 0;
};
