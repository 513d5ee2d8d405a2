#pragma once

// The GUI side of wake-on-LAN: asks the local service to check or enable this
// machine's wake-on-LAN settings and its network card, turns the service's
// report into sigWolSettingArrived, and fetches the QR-code link of the
// wake-on-LAN guide from the business API. UI thread only; the business
// answer is posted back to the UI thread before anything is emitted.
#include <QMetaType>
#include <QObject>
#include <QString>

#include "biz_common/vrel-business/src/vrel_responses.h"
#include "modules/coreapp/control/ipc_svr_proxy/ipc_payloads.h"

class IpcSvrProxy;

Q_DECLARE_METATYPE(WolSetting)

class RemoteBootProxy : public QObject {
    Q_OBJECT
public:
    // Subscribes to the proxy's wake-on-LAN report (command 21).
    explicit RemoteBootProxy(IpcSvrProxy *proxy);
    // Unsubscribes from the proxy it still holds.
    ~RemoteBootProxy() override;

    // Removes the subscription now (the proxy goes away first, or the owner wants no more reports).
    void detach(IpcSvrProxy *proxy);

    void onEventWolSetting(const void *sender, WolSetting &setting);
    void requestCheckNetworkCard();
    void requestCheckWolSetting(const QString &requestId);
    void requestEnableWolSetting(const QString &requestId);
    void requestQrCodeLinkAddress(const QString &requestId, const WolGuideInfo &info);

signals:
    void sigWolSettingArrived(WolSetting wolSetting);
    void sigQrCodeLinkAddressArrived(QString requestId, QString linkAddress);

private:
    IpcSvrProxy *proxy_ = nullptr;
};
