#include "biz_common/vrel-business/src/vrel_proxy.h"

#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QUrl>

#include "base/log/log.h"

std::optional<VrelProxy> vrelProxyFor(const std::string &url) {
    const QList<QNetworkProxy> proxies =
        QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(QUrl(QString::fromStdString(url))));
    for (const QNetworkProxy &proxy : proxies) {
        switch (proxy.type()) {
        case QNetworkProxy::NoProxy:
            return std::nullopt;
        case QNetworkProxy::HttpProxy:
        case QNetworkProxy::HttpCachingProxy:
            if (proxy.hostName().isEmpty() || proxy.port() == 0) {
                continue;
            }
            return VrelProxy{proxy.hostName().toStdString(), proxy.port(), proxy.user().toStdString(),
                             proxy.password().toStdString()};
        default:
            // A SOCKS proxy: the HTTP client speaks HTTP proxies only.
            LOG_WARN(LogModule::Global) << "proxy of an unsupported kind, connecting directly";
            return std::nullopt;
        }
    }
    return std::nullopt;
}
