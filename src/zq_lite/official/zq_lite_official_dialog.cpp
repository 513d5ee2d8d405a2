/*
 * Shows a fixed-size window that fetches the full client's installer into the temporary folder,
 * starts it and goes away. startDownload makes the checks, opens a QSaveFile and gives an
 * InstallerDownload a function that writes to it from the download's thread. On the GUI thread,
 * watchDownload polls the byte counts by timer, and onDownloadFinished commits the file and
 * launches it. Failures go through onDownloadError, which ends the transfer and offers a retry,
 * while state_ decides whether closing asks first. The download must be destroyed before the file
 * it writes to.
 */
#include "zq_lite/official/zq_lite_official_dialog.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSaveFile>
#include <QStackedWidget>
#include <QSvgRenderer>
#include <QTimer>

#include "base/log/log.h"
#include "base/tsan_annotations.h"
#include "biz_common/utils/process_utils.h"
#include "biz_common/vrel-business/src/vrel_deployment.h"
#include "orvo_guest/uikit/newui/text_push_button.h"
#include "platform/logged_url.h"
#include "platform/proxy_environment.h"
#include "platform/registry.h"
#include "platform/registry_settings.h"
#include "platform/shell_open.h"
#include "platform/sysroot.h"
#include "zq_lite/official/zq_lite_overlay.h"

namespace {

// Ends in a separator because callers append further properties. initUi also replaces the text
// "14px" in it to get a larger font, so that size must stay spelled this way.
constexpr char kLabelFont[] = "font: 14px \"Microsoft YaHei UI\"; ";
// A channel longer than the value buffer (512 bytes of UTF-16) does not fit it.
constexpr int kMaxChannelUnits = 255;

// Loaded at the first paint rather than at program start, since a QPixmap needs the GUI
// application to exist. Later paints reuse the one copy.
const QPixmap &backgroundPicture() {
    static const QPixmap picture(":/zq_lite/official/official_bg_clean.png");
    return picture;
}

QString statusStyle(const char *color) {
    return QString(kLabelFont) + "color: " + color + "; background: transparent;";
}

} // namespace

// The confirmation shown over the dialog when closing would throw a download away.
class CloseConfirmCard : public QWidget {
    Q_OBJECT
public:
    // Children are placed by hand: the buttons span 24 to 220 and 228 to 424, which leaves 24
    // pixels at the right edge of the 448-pixel card, the same as at the left.
    explicit CloseConfirmCard(QWidget *parent = nullptr) : QWidget(parent) {
        setFixedSize(448, 165);
        setAttribute(Qt::WA_TranslucentBackground);

        auto *icon = new QLabel(this);
        icon->setGeometry(24, 24, 36, 36);
        icon->setStyleSheet("background: transparent;");
        // Rendered at twice the shown size and then scaled down smoothly. The inner block ends the
        // painter before the pixmap is read.
        QSvgRenderer renderer(QString(":/zq_lite/official/file_transfer_warning.svg"));
        QPixmap big(72, 72);
        big.fill(Qt::transparent);
        {
            QPainter painter(&big);
            renderer.render(&painter);
        }
        icon->setPixmap(big.scaled(36, 36, Qt::KeepAspectRatio, Qt::SmoothTransformation));

        auto *text = new QLabel(QString::fromUtf8("关闭后将清空已下载内容。"), this);
        QFont font("Microsoft YaHei UI");
        font.setPixelSize(14);
        text->setFont(font);
        text->setGeometry(76, 32, 348, 20);
        text->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        text->setStyleSheet("color: rgba(0,0,0,230); background: transparent;");

        auto *confirm = new UiKit::TextPushButton(this);
        confirm->setGeometry(24, 109, 196, 32);
        confirm->setButtonType(0);
        confirm->setButtonText(QString::fromUtf8("确认关闭"));
        confirm->setCursor(Qt::PointingHandCursor);
        connect(confirm, &QAbstractButton::clicked, this, &CloseConfirmCard::confirmClicked);

        auto *cancel = new UiKit::TextPushButton(this);
        cancel->setGeometry(228, 109, 196, 32);
        cancel->setButtonType(1);
        cancel->setButtonText(QString::fromUtf8("取消"));
        cancel->setCursor(Qt::PointingHandCursor);
        connect(cancel, &QAbstractButton::clicked, this, &CloseConfirmCard::cancelClicked);
    }

signals:
    void confirmClicked();
    void cancelClicked();

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The half-pixel inset puts the one-pixel outline on pixel centres: for a width of 448 it
        // runs from 0.5 to 447.5, so no side is cut off.
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(255, 255, 255, 178));
        painter.drawRoundedRect(r, 7, 7);
        painter.setPen(QPen(QColor(117, 117, 117, 115), 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        painter.setBrush(QColor(248, 251, 253));
        painter.drawRoundedRect(r, 7, 7);
        // Clips the white upper part to the rounded outline, or its square corners would show.
        // Below 84 the tinted fill stays visible as the strip behind the buttons.
        QPainterPath clip;
        clip.addRoundedRect(r, 7, 7);
        painter.setClipPath(clip);
        painter.setPen(Qt::NoPen);
        painter.fillRect(QRect(0, 0, width(), 84), Qt::white);
        painter.setClipping(false);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(QColor(0, 0, 0, 15), 1));
        painter.drawLine(0, 84, width(), 84);
    }
};

// The card's class is declared in this source alone, so this is how other code can get at its
// meta-object.
const QMetaObject *ZqLiteOfficialDialog::closeConfirmCardMetaObject() {
    return &CloseConfirmCard::staticMetaObject;
}

ZqLiteOfficialDialog::ZqLiteOfficialDialog(QWidget *parent) : BasicMainWindow(parent) {
    LOG_INFO(LogModule::Global) << "[OfficialDialog] constructor, parent="
                                << (parent ? parent->objectName() : QString("null")).toStdString();
    setObjectName("ZqLiteOfficialDialog");
    setWindowTitle(QString::fromUtf8("KelvoraOrvo远程  精简版"));
    setFixedWindowSize(QSize(kWidth, kHeight));
    setAttribute(Qt::WA_DeleteOnClose);
    initUi();
    // cancelReply stops this timer without a null check, so it has to exist before a download can
    // start or the destructor can run.
    downloadWatch = new QTimer(this);
    connect(downloadWatch, &QTimer::timeout, this, &ZqLiteOfficialDialog::watchDownload);
}

ZqLiteOfficialDialog::~ZqLiteOfficialDialog() {
    LOG_INFO(LogModule::Global) << "[OfficialDialog] destructor, state=" << state_;
    // Done while the members are still whole: the download's thread may be writing to the file or
    // posting to this dialog until cancelReply has waited for it.
    cancelReply();
    // The base window watches its title bar's destruction: the title bar goes
    // while this window is still whole, not among the base's children.
    delete titleArea;
    titleArea = nullptr;
}

void ZqLiteOfficialDialog::initUi() {
    titleArea = new QWidget(this);
    titleArea->setGeometry(0, 0, kWidth, 32);
    titleArea->setStyleSheet("background: transparent;");
    setTitleBar(titleArea);

    closeButton = new QPushButton(titleArea);
    closeButton->setGeometry(648, 0, 32, 32);
    closeButton->setCursor(Qt::PointingHandCursor);
    closeButton->setStyleSheet(
        "QPushButton { border: none; background: transparent;   border-image: "
        "url(:/zq_lite/titlebar/close_normal.svg);   border-top-right-radius: 7px; }QPushButton:hover { border-image: "
        "url(:/zq_lite/titlebar/close_hover.svg); }QPushButton:pressed { border-image: "
        "url(:/zq_lite/titlebar/close_clicked.svg); }");
    connect(closeButton, &QAbstractButton::clicked, this, &QWidget::close);

    auto *description = new QLabel(QString::fromUtf8("随时访问个人设备，可用于办公、游戏、文件传输。"), this);
    description->setGeometry(92, 310, 496, 24);
    description->setAlignment(Qt::AlignCenter);
    description->setStyleSheet(QString(kLabelFont).replace("14px", "16px") +
                               "color: rgba(0,0,0,230); background: transparent;");

    // Page 0 is the start button, page 1 the progress display. switchToDownloading relies on this
    // order.
    stack = new QStackedWidget(this);
    stack->setGeometry(0, 350, kWidth, 130);
    stack->setAttribute(Qt::WA_TranslucentBackground);

    startPage = new QWidget();
    startPage->setAttribute(Qt::WA_TranslucentBackground);
    startButton = new UiKit::TextPushButton(startPage);
    startButton->setGeometry(242, 16, 196, 32);
    startButton->setCursor(Qt::PointingHandCursor);
    startButton->setButtonType(0);
    startButton->setButtonText(QString::fromUtf8("立即体验"));
    connect(startButton, &QAbstractButton::clicked, this, &ZqLiteOfficialDialog::startDownload);

    auto *downloadPage = new QWidget();
    downloadPage->setAttribute(Qt::WA_TranslucentBackground);
    progressTrack = new QWidget(downloadPage);
    progressTrack->setGeometry(80, 16, kTrackWidth, 4);
    progressTrack->setAttribute(Qt::WA_StyledBackground);
    progressTrack->setStyleSheet("background-color: #D9D9D9; border-radius: 2px;");
    progressFill = new QWidget(progressTrack);
    progressFill->setGeometry(0, 0, 0, 4);
    progressFill->setAttribute(Qt::WA_StyledBackground);
    progressFill->setStyleSheet(
        "background: qlineargradient(x1:0, y1:0, x2:1, y2:0,   stop:0 #3A7BFC, stop:1 #5D9EFF); border-radius: 2px;");

    statusLabel = new QLabel(QString::fromUtf8("正在下载"), downloadPage);
    statusLabel->setGeometry(80, 28, 380, 20);
    statusLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    statusLabel->setStyleSheet(statusStyle("#8A8D91"));

    sizeLabel = new QLabel(downloadPage);
    sizeLabel->setGeometry(468, 28, 132, 20);
    sizeLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    sizeLabel->setStyleSheet(statusStyle("rgba(0,0,0,0.6)"));

    retryButton = new UiKit::TextPushButton(downloadPage);
    retryButton->setGeometry(280, 54, 120, 32);
    retryButton->setCursor(Qt::PointingHandCursor);
    retryButton->setButtonType(0);
    retryButton->setButtonText(QString::fromUtf8("重试"));
    // Only switchToError shows it.
    retryButton->hide();
    connect(retryButton, &QAbstractButton::clicked, this, &ZqLiteOfficialDialog::onRetry);

    stack->addWidget(startPage);
    stack->addWidget(downloadPage);
    stack->setCurrentIndex(0);
}

// Needs all three: an uninstall entry, an install folder and the program file in it, so leftovers
// of a removed installation do not count. exePath may be null; otherwise it is emptied first and
// filled only when the answer is true.
bool ZqLiteOfficialDialog::isOfficialInstalled(QString *exePath) {
    if (exePath) {
        exePath->clear();
    }
    LOG_INFO(LogModule::Global) << "[OfficialDialog] isOfficialInstalled check start";
    const platform::RegistrySettings uninstall(
        "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quillon");
    if (uninstall.value("UninstallString").toString().isEmpty()) {
        return false;
    }
    const platform::RegistrySettings product("HKEY_CURRENT_USER\\Software\\Kelvora\\Quillon");
    const QString instDir = product.value("instDir").toString();
    if (instDir.isEmpty()) {
        return false;
    }
    const QString exe = QDir(instDir).filePath("Quillon.exe");
    if (QFileInfo(exe).isFile()) {
        if (exePath) {
            *exePath = exe;
        }
        LOG_INFO(LogModule::Global) << "[OfficialDialog] isOfficialInstalled: found at" << exe.toStdString();
        return true;
    }
    LOG_INFO(LogModule::Global) << "[OfficialDialog] isOfficialInstalled: exe not found at" << exe.toStdString();
    return false;
}

// Whatever is wrong with the stored value, the caller gets a usable channel: a missing key,
// another type, too long a text, blanks only or "nochannel" in any case all give the default.
QString ZqLiteOfficialDialog::getChannel() {
    namespace reg = platform::registry;
    reg::Key key;
    // The 64-bit view is named explicitly, so a 32-bit process reads the same key instead of being
    // redirected to its own.
    if (reg::Key::open(reg::Hive::LocalMachine, u"SOFTWARE\\Kelvora\\QuillonLiteSetup", reg::Access::Read, key,
                       reg::View::Registry64) != reg::kSuccess) {
        return kDefaultChannel;
    }
    std::u16string value;
    uint32_t type = 0;
    // The length is checked before trimming, so surrounding blanks count towards the limit. 255
    // units and the terminator make 256 * 2 = 512 bytes.
    if (key.getString(u"Channel", value, &type) != reg::kSuccess || type != reg::REG_SZ ||
        value.size() > static_cast<size_t>(kMaxChannelUnits)) {
        return kDefaultChannel;
    }
    const QString channel = QString::fromStdU16String(value).trimmed();
    if (channel.isEmpty() || channel.compare("nochannel", Qt::CaseInsensitive) == 0) {
        return kDefaultChannel;
    }
    return channel;
}

// The channel is read afresh for each address. A channel "a&b" ends up as "channel=a%26b", one
// parameter instead of two.
QUrl ZqLiteOfficialDialog::getDownloadUrl() {
    QUrl url(QString::fromStdString(VrelDeployment::current().releaseEndpoint) + "/api/v1/release/dl/1");
    // Encoded as a whole: "&", "#" or a blank in the channel must not change the request.
    url.setQuery("channel=" + QString::fromLatin1(QUrl::toPercentEncoding(getChannel())), QUrl::StrictMode);
    return url;
}

// Worked out anew at each call: startDownload saves to this path, launchInstaller starts it and
// doForceClose removes it, so all three must get the same answer. An empty string means there is
// no place to save, and callers check for it before removing or writing.
QString ZqLiteOfficialDialog::getInstallerPath() {
    const std::filesystem::path temp = platform::knownFolder(platform::KnownFolder::Temp);
    // Without a temporary folder there is no place for the installer (never the
    // working folder).
    if (temp.empty()) {
        return QString();
    }
    return QDir(QString::fromStdString(temp.string())).filePath(kInstallerFileName);
}

QString ZqLiteOfficialDialog::formatSize(qint64 bytes) {
    if (bytes < 1024) {
        return QString("%1 B").arg(bytes);
    }
    if (bytes < 1048576) {
        return QString("%1 KB").arg(bytes / 1024.0, 0, 'f', 1);
    }
    return QString("%1 MB").arg(bytes / 1048576.0, 0, 'f', 1);
}

// Does nothing harmful when no download runs, so each path can call it. The download must go
// before the file, because its write function holds a bare pointer to it. An end notice the
// cancelled download still posts is dropped by onDownloadFinished.
void ZqLiteOfficialDialog::cancelReply() {
    // Its thread is woken and waited for; it writes to the file no more.
    download.reset();
    downloadWatch->stop();
    // Its temporary file goes with it; the installer's place stays untouched.
    saving.reset();
}

void ZqLiteOfficialDialog::startDownload() {
    LOG_INFO(LogModule::Global) << "[OfficialDialog] startDownload, currentState=" << state_;
    // After onRetry the state is Downloading already; this covers the first click on the start
    // button.
    if (state_ != Downloading) {
        switchToDownloading();
    }
    cancelReply();
    // Removes an installer left by an earlier run, so that a failed attempt does not leave an old
    // one where the new one belongs.
    if (const QString stale = getInstallerPath(); !stale.isEmpty()) {
        QFile::remove(stale);
    }
    const QUrl url = getDownloadUrl();
    LOG_INFO(LogModule::Global) << "[OfficialDialog] Download URL:"
                                << platform::loggedUrl(url.toString().toStdString());
    // The installer is started once saved: it never comes over plain HTTP.
    if (url.scheme() != "https") {
        LOG_ERROR(LogModule::Global) << "[OfficialDialog] Release endpoint refused, not https:"
                                     << platform::loggedUrl(url.toString().toStdString());
        onDownloadError();
        return;
    }
    // The download asks the same for each address it visits. Asking here too ends a hopeless
    // attempt before a file is opened or a thread started.
    if (const platform::EnvironmentProxy proxy = platform::environmentProxyFor(url.toString().toStdString());
        !proxy.refusal.empty()) {
        LOG_ERROR(LogModule::Global) << "[OfficialDialog] Download failed: proxy from " << proxy.variable
                                     << " refused, " << proxy.refusal;
        onDownloadError();
        return;
    }
    const QString path = getInstallerPath();
    if (path.isEmpty() || !QDir().mkpath(QFileInfo(path).absolutePath())) {
        LOG_ERROR(LogModule::Global) << "[OfficialDialog] Failed to open file for writing:" << path.toStdString();
        onDownloadError();
        return;
    }
    // Written aside and renamed into place only when every byte is on disk: a
    // broken transfer leaves no partial installer behind to be opened later.
    saving = std::make_unique<QSaveFile>(path);
    if (!saving->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        LOG_ERROR(LogModule::Global) << "[OfficialDialog] Failed to open file for writing:" << path.toStdString();
        saving.reset();
        onDownloadError();
        return;
    }

    // Tells attempts apart: if the notice of attempt 1 is still queued when attempt 2 starts, it
    // arrives with 1 against a downloadId of 2 and is ignored.
    const quint64 id = ++downloadId;
    // A bare pointer, because std::function needs a copyable callable and a unique_ptr is not. It
    // stays valid as long as the download is destroyed before the file.
    QSaveFile *file = saving.get();
    InstallerDownload::Sink write = [file](const char *data, size_t size) {
        // A short write counts as failed as well; the download then stops and reports WriteFailed.
        return file->write(data, static_cast<qint64>(size)) == static_cast<qint64>(size);
    };
    // Posted to the dialog: gone with it when the dialog goes first.
    InstallerDownload::Done ended = [this, id] {
        // Queued, never called directly: onDownloadFinished destroys the download, whose
        // destructor waits for its thread, and on that very thread the wait could not end.
        QMetaObject::invokeMethod(this, base::tsanHandOff([this, id] { onDownloadFinished(id); }),
                                  Qt::QueuedConnection);
    };
    received = 0;
    total = 0;
    // No count can equal -1, so the first look always counts as an arrival and the stall clock
    // runs from there.
    seenAtLook = -1;
    sinceArrival.start();
    // The constructor starts the thread, so the file and both functions must be ready by now. Even
    // a download that ends at once is handled only after this method has returned to the event
    // loop.
    download = std::make_unique<InstallerDownload>(
        InstallerDownload::Request{url.toString(QUrl::FullyEncoded).toStdString(), VrelDeployment::current().caFile},
        std::move(write), std::move(ended));
    // About four looks per stall timeout, within bounds: a timeout of 20 ms would give 5, raised
    // to 10.
    downloadWatch->start(qBound(10, stallTimeoutMs / 4, kWatchIntervalMs));
}

// Runs on the GUI thread and reads only the download's atomic counters, so it never waits for the
// transfer. It also serves as the stall check, for which a growing byte count is the one sign of
// life.
void ZqLiteOfficialDialog::watchDownload() {
    if (!download) {
        downloadWatch->stop();
        return;
    }
    const qint64 seen = download->received();
    const qint64 length = download->total();
    // An unknown length is -1 and differs from the 0 set at the start, so the first look already
    // shows "0 B / ...".
    if (seen != received || length != total) {
        onDownloadProgress(seen, length);
    }
    if (seen != seenAtLook) {
        seenAtLook = seen;
        sinceArrival.restart();
        return;
    }
    if (sinceArrival.elapsed() >= stallTimeoutMs) {
        LOG_ERROR(LogModule::Global) << "[OfficialDialog] Download failed: nothing received for " << stallTimeoutMs
                                     << " ms";
        onDownloadError();
    }
}

void ZqLiteOfficialDialog::switchToDownloading() {
    LOG_INFO(LogModule::Global) << "[OfficialDialog] switchToDownloading";
    state_ = Downloading;
    stack->setCurrentIndex(1);
    // Deleted later because this can run inside the click signal of the start button, a child of
    // that page. Once the page is gone the progress page has index 0, and setCurrentIndex(1) on a
    // retry finds no page and leaves it showing.
    if (startPage) {
        startPage->deleteLater();
        startPage = nullptr;
    }
    statusLabel->setText(QString::fromUtf8("正在下载"));
    statusLabel->setStyleSheet(statusStyle("#8A8D91"));
    retryButton->hide();
    update();
}

// Leaves the bar and the sizes as they were when the transfer broke; onRetry clears them.
void ZqLiteOfficialDialog::switchToError() {
    LOG_INFO(LogModule::Global) << "[OfficialDialog] switchToError";
    state_ = Failed;
    statusLabel->setText(QString::fromUtf8("下载失败，请重试"));
    statusLabel->setStyleSheet(statusStyle("#E63E2A"));
    retryButton->show();
    update();
}

// The bar and the size text are reset here because startDownload does not touch them, and the old
// figures would otherwise stand until the first look.
void ZqLiteOfficialDialog::onRetry() {
    received = 0;
    total = 0;
    progressFill->setFixedWidth(0);
    sizeLabel->clear();
    retryButton->hide();
    switchToDownloading();
    startDownload();
}

void ZqLiteOfficialDialog::onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal) {
    received = bytesReceived;
    total = bytesTotal;
    QString totalText = "...";
    // An unknown (-1) or zero length leaves the bar where it is, shows "..." as the total and
    // avoids dividing by zero.
    if (bytesTotal >= 1) {
        // Multiplied before dividing, since the integer division would otherwise give 0 until the
        // end. 25 of 100 bytes fill a quarter of the track, and the bound keeps surplus bytes from
        // overrunning it.
        const qint64 width = qBound<qint64>(0, bytesReceived * kTrackWidth / bytesTotal, kTrackWidth);
        progressFill->setFixedWidth(static_cast<int>(width));
        totalText = formatSize(bytesTotal);
    }
    sizeLabel->setText(QString("%1 / %2").arg(formatSize(bytesReceived), totalText));
}

void ZqLiteOfficialDialog::onDownloadFinished(quint64 id) {
    LOG_INFO(LogModule::Global) << "[OfficialDialog] onDownloadFinished";
    // Drops the notice of a download that was cancelled, or replaced by a newer attempt, after it
    // was posted.
    if (!download || id != downloadId) {
        return;
    }
    // Everything needed from the download is copied out first, because it is destroyed below.
    const InstallerDownload::Outcome outcome = download->outcome();
    const std::string reason = download->reason();
    const qint64 saved = download->received();
    const qint64 length = download->total();
    download.reset(); // its thread has ended: the file is the dialog's again
    downloadWatch->stop();
    // Held locally, so each early return destroys the uncommitted file and its temporary data with
    // it. The error text stays readable until then.
    std::unique_ptr<QSaveFile> file = std::move(saving);
    if (outcome == InstallerDownload::Outcome::WriteFailed) {
        LOG_ERROR(LogModule::Global) << "[OfficialDialog] Failed to write file:" << file->fileName().toStdString()
                                     << ", " << file->errorString().toStdString();
        onDownloadError();
        return;
    }
    if (outcome != InstallerDownload::Outcome::Completed) {
        LOG_ERROR(LogModule::Global) << "[OfficialDialog] Download failed:" << reason;
        onDownloadError();
        return;
    }
    // The bar and the sizes end at what arrived, however the watch last saw them.
    onDownloadProgress(saved, length >= 0 ? length : saved);
    // An answer can be complete and still have no body; it is not committed, so no empty installer
    // gets started.
    if (saved == 0) {
        LOG_ERROR(LogModule::Global) << "[OfficialDialog] Downloaded data is empty";
        onDownloadError();
        return;
    }
    LOG_INFO(LogModule::Global) << "[OfficialDialog] Download complete, size=" << static_cast<int64_t>(saved);
    const QString path = file->fileName();
    // Only a successful commit puts the installer at its final path, so launching has to come
    // after it.
    if (!file->commit()) {
        LOG_ERROR(LogModule::Global) << "[OfficialDialog] Failed to write file:" << path.toStdString() << ", "
                                     << file->errorString().toStdString();
        onDownloadError();
        return;
    }
    LOG_INFO(LogModule::Global) << "[OfficialDialog] File saved to:" << path.toStdString();
    // From here on closeEvent no longer asks for confirmation.
    state_ = Launched;
    launchInstaller();
    closeAndDelete();
}

// The transfer is ended before the retry button appears, so a retry starts with no thread or
// temporary file left over. It may be called when nothing has been started yet.
void ZqLiteOfficialDialog::onDownloadError() {
    LOG_INFO(LogModule::Global) << "[OfficialDialog] onDownloadError";
    cancelReply();
    switchToError();
}

// The timer's context is the application rather than the dialog; tied to the dialog, the pending
// call would be dropped when closeAndDelete takes effect.
void ZqLiteOfficialDialog::launchInstaller() {
    const QString path = getInstallerPath();
    LOG_INFO(LogModule::Global) << "[OfficialDialog] launchInstaller:" << path.toStdString();
    // Runs after the dialog is gone: the task holds its own copy of the path.
    QTimer::singleShot(0, qApp, [path] {
        const std::string file = path.toStdString();
        AuditProcessLaunchRisk("ZqLiteOfficialDialog::launchInstaller", file, "", "");
        platform::shellExecute("open", file, "", "", platform::kSwShowNormal);
    });
}

// Listeners hear of the close while the dialog is still whole. Deletion waits for the event loop,
// as callers are still running in the dialog's own handlers.
void ZqLiteOfficialDialog::closeAndDelete() {
    emit closeRequested();
    deleteLater();
}

// The event is always ignored, so Qt neither hides the window nor acts on WA_DeleteOnClose; the
// dialog goes only through closeAndDelete. A failed download asks for confirmation just like a
// running one.
void ZqLiteOfficialDialog::closeEvent(QCloseEvent *event) {
    event->ignore();
    LOG_INFO(LogModule::Global) << "[OfficialDialog] closeEvent, state=" << state_;
    if (state_ == Downloading || state_ == Failed) {
        showCloseConfirm();
        return;
    }
    closeAndDelete();
}

// The transfer goes on behind the card: if it completes meanwhile, the installer is launched and
// the dialog closes without an answer. An earlier overlay is replaced, so repeated closing leaves
// just one.
void ZqLiteOfficialDialog::showCloseConfirm() {
    LOG_INFO(LogModule::Global) << "[OfficialDialog] showCloseConfirm";
    if (overlay) {
        overlay->hide();
        overlay->deleteLater();
        overlay = nullptr;
    }
    overlay = new ZqLiteOverlay(this);
    auto *card = new CloseConfirmCard();
    connect(card, &CloseConfirmCard::confirmClicked, this, &ZqLiteOfficialDialog::doForceClose);
    // The overlay is deleted later, since this runs inside a signal of the card it shows. Clearing
    // the pointer lets the next close build a new one.
    connect(card, &CloseConfirmCard::cancelClicked, this, [this] {
        if (overlay) {
            overlay->hide();
            overlay->deleteLater();
            overlay = nullptr;
        }
    });
    overlay->showWithContent(card);
}

// The writer is stopped before the installer's path is cleared. The bytes received so far sit in
// the temporary file, which cancelReply has discarded already.
void ZqLiteOfficialDialog::doForceClose() {
    LOG_INFO(LogModule::Global) << "[OfficialDialog] doForceClose";
    cancelReply();
    if (const QString partial = getInstallerPath(); !partial.isEmpty()) {
        QFile::remove(partial);
    }
    if (overlay) {
        overlay->hide();
    }
    closeAndDelete();
}

void ZqLiteOfficialDialog::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    const QPixmap &picture = backgroundPicture();
    // A picture that cannot be loaded gives a plain white window instead of an unpainted one.
    if (picture.isNull()) {
        painter.fillRect(rect(), Qt::white);
        return;
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(rect(), picture);
}

#include "zq_lite_official_dialog.moc"
