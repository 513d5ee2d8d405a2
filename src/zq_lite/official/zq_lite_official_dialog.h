#pragma once

// The window that hands the user over to the full client: it describes it and,
// on request, downloads its installer from the release service into the
// host's temporary folder and opens it. Closing while a download runs or has
// failed asks for confirmation in a card over the dimmed window. The dialog
// deletes itself on every way out.
//
//   auto *dialog = new ZqLiteOfficialDialog(mainWindow);
//   dialog->show();
//
// GUI thread only; the network replies deliver their signals there.

#include <QNetworkReply>
#include <QPointer>
#include <QString>
#include <QUrl>

#include "orvo_guest/uikit/basic_window/BasicMainWindow.h"
#include "zq_lite/official/zq_lite_overlay.h"

class QLabel;
class QNetworkAccessManager;
class QPushButton;
class QStackedWidget;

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
    int state_ = Idle;
    qint64 received = 0;
    qint64 total = 0;
};
