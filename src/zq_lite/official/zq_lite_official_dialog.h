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
// GUI thread only. The transfer itself runs on a thread of its own (see
// InstallerDownload), which the dialog owns and waits for when it ends one.

#include <memory>

#include <QElapsedTimer>
#include <QPointer>
#include <QSaveFile>
#include <QString>
#include <QUrl>

#include "orvo_guest/uikit/basic_window/BasicMainWindow.h"
#include "zq_lite/official/installer_download.h"
#include "zq_lite/official/zq_lite_overlay.h"

class QLabel;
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
    // How often a running download is looked at: its progress for the bar
    // and the size text, and whether it stalled.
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
    // The running download's progress: the bar and "received / total".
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
    // For tests: whether a download's transfer is running.
    bool downloadRunning() const {
        return download && download->outcome() == InstallerDownload::Outcome::Running;
    }

signals:
    void closeRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void initUi();
    // The end of the download numbered `id`; one that was cancelled meanwhile is let be.
    void onDownloadFinished(quint64 id);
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
    // The installer's temporary file and the running download that writes it;
    // both null when none runs. The file is the download thread's until the
    // download has ended (declared first, it outlives the download).
    std::unique_ptr<QSaveFile> saving;
    std::unique_ptr<InstallerDownload> download;
    // Counts the downloads started, so that the end of a cancelled one is told apart.
    quint64 downloadId = 0;
    int stallTimeoutMs = kStallTimeoutMs;
    // Looks at the running download at a human rate.
    QTimer *downloadWatch = nullptr;
    // Bytes taken in at the watch's last look, and the time since they changed.
    qint64 seenAtLook = -1;
    QElapsedTimer sinceArrival;
    int state_ = Idle;
    qint64 received = 0;
    qint64 total = 0;
};
