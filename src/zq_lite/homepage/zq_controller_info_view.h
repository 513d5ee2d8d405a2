#pragma once

// The controlled page's view: who controls this computer, since when, and a
// button that ends the session. The header is painted (gradient, glow and a
// decoration picture); the rest are labels at fixed positions.

#include <QPixmap>
#include <QString>
#include <QTimer>
#include <QWidget>

class QFontMetrics;
class QLabel;
class QPushButton;

// The controller as the service's device-information push describes it.
struct ZqControllerInfo {
    int platform = 0;
    QString alias;
    QString deviceId; // kept, not shown
    int joinType = 0; // 2: an outside user by remote assistance; otherwise a device of the same account
    int reserved1 = 0;
    int reserved2 = 0;
};

class ZqControllerInfoView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeaderHeight = 140;
    static constexpr char kDevicePicture[] = ":/zq_lite/controlled/win_online_40.svg";
    static constexpr char kDecorationPicture[] = ":/zq_lite/controlled/controlled_decorate.svg";

    explicit ZqControllerInfoView(QWidget *parent = nullptr);
    ~ZqControllerInfoView() override;

    void setControllerInfo(const ZqControllerInfo &info);
    void startTiming();
    void stopTiming();

    // The name shown for a controller: the alias, "远程设备" without one, and
    // the alias followed by " 用户" for an outside user.
    static QString displayName(const ZqControllerInfo &info);
    // The display name as it fits `width` pixels in that font: a name that is
    // too long has its alias cut with an ellipsis.
    static QString fittedName(const ZqControllerInfo &info, const QFontMetrics &metrics, int width);

    const ZqControllerInfo &controllerInfo() const { return info; }
    QTimer *connectionTimer() { return &timer; }
    QLabel *headerDuration() const { return headerDurationLabel; }
    QLabel *cardDuration() const { return cardDurationLabel; }
    QLabel *deviceName() const { return deviceNameLabel; }
    QLabel *section() const { return sectionLabel; }
    QLabel *tag() const { return tagLabel; }
    QLabel *subtitle() const { return subtitleLabel; }
    QPushButton *disconnect() const { return disconnectButton; }

signals:
    void disconnectAllClicked();

protected:
    void paintEvent(QPaintEvent *event) override;

private slots:
    // One second more of the connection; tests call it through the meta-object.
    void onTimer();

private:
    void initUi();
    void setDurationTexts(const QString &text);

    QLabel *statusTitleLabel = nullptr;
    QLabel *headerDurationLabel = nullptr;
    QLabel *subtitleLabel = nullptr;
    QPushButton *disconnectButton = nullptr;
    QLabel *sectionLabel = nullptr;
    QWidget *deviceCard = nullptr;
    QLabel *deviceIconLabel = nullptr;
    QLabel *deviceNameLabel = nullptr;
    QLabel *tagLabel = nullptr;
    QLabel *cardDurationLabel = nullptr;
    QTimer timer;
    int elapsedSeconds = 0;
    QPixmap decoration;
    ZqControllerInfo info;
};
