/*
 * Passes wake-on-LAN requests from the GUI to the service proxy and re-emits what comes back as Qt
 * signals. The request id goes out with a check or an enable and returns in the report's req_id,
 * so a receiver can match the two. Once detach has cleared proxy_, the service requests are
 * dropped without an error, while the QR-code request still works because it does not use the
 * proxy.
 */
#include "modules/coreapp/control/remote_boot_proxy/remote_boot_proxy.h"

#include <Poco/Delegate.h>
#include <QPointer>

#include "base/log/log.h"
#include "biz_common/vrel-business/src/vrelbusiness.h"
#include "modules/coreapp/control/ipc_svr_proxy/ipc_svr_proxy.h"
#include "modules/coreapp/core_application.h"

RemoteBootProxy::RemoteBootProxy(IpcSvrProxy *proxy) : QObject(nullptr), proxy_(proxy) {
    // Qt needs the type registered by name before a queued signal connection can carry a
    // WolSetting.
    qRegisterMetaType<WolSetting>("WolSetting");
    if (proxy_) {
        proxy_->wolSettingEvent += Poco::delegate(this, &RemoteBootProxy::onEventWolSetting);
    }
}

RemoteBootProxy::~RemoteBootProxy() {
    detach(proxy_);
}

void RemoteBootProxy::detach(IpcSvrProxy *proxy) {
    // The pointer must match the proxy held, so a repeated call or another proxy changes nothing.
    // That lets the destructor run this after an explicit detach.
    if (proxy && proxy == proxy_) {
        proxy_->wolSettingEvent -= Poco::delegate(this, &RemoteBootProxy::onEventWolSetting);
        proxy_ = nullptr;
    }
}

void RemoteBootProxy::onEventWolSetting(const void *, WolSetting &setting) {
    LOG_INFO(LogModule::Global) << "onEventWolSetting, id: " << setting.req_id;
    emit sigWolSettingArrived(setting);
}

void RemoteBootProxy::requestCheckNetworkCard() {
    if (proxy_) {
        proxy_->sendCheckNetworkCard();
    }
}

void RemoteBootProxy::requestCheckWolSetting(const QString &requestId) {
    LOG_INFO(LogModule::Global) << "requestCheckWolSetting, id: " << requestId.toStdString();
    if (proxy_) {
        proxy_->sendCheckWolSetting(requestId.toUtf8().toStdString());
    }
}

void RemoteBootProxy::requestEnableWolSetting(const QString &requestId) {
    LOG_INFO(LogModule::Global) << "requestEnableWolSetting, id: " << requestId.toStdString();
    if (proxy_) {
        proxy_->sendEnableWolSetting(requestId.toUtf8().toStdString());
    }
}

void RemoteBootProxy::requestQrCodeLinkAddress(const QString &requestId, const WolGuideInfo &info) {
    LOG_INFO(LogModule::Global) << "requestQrCodeLinkAddress, id: " << requestId.toStdString();
    // The callback may outlive this object, so it captures a QPointer, which becomes null on
    // destruction, instead of this.
    QPointer<RemoteBootProxy> guard(this);
    VrelBusinessEntry::instance()->getQrCode(info, [guard, requestId](const QrCodeInfo &answer) {
        // On a pool thread: nothing of the proxy is touched here. The guard is
        // tested on the UI thread, where the proxy is destroyed, right before the emission.
        const std::string qrcodeId = answer.qrcodeId;
        const std::string jumpUrl = answer.jumpUrl;
        // The strings are captured by value because answer is a reference belonging to the
        // callback that the task outlives.
        postUiTask(
            [guard, requestId, qrcodeId, jumpUrl] {
                if (!guard) {
                    return;
                }
                LOG_INFO(LogModule::Global)
                    << "requestQrCodeLinkAddress, qrcode_id: " << qrcodeId << ", jump_url: " << jumpUrl;
                emit guard->sigQrCodeLinkAddressArrived(requestId, QString::fromStdString(jumpUrl));
            },
            0, false);
    });
}
