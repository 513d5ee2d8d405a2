// Image cache files: one file per URL in the AppConfig folder.
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QThreadPool>

#include "base/log/log.h"
#include "modules/coreapp/common/localconfig.h"
#include "platform/atomic_file.h"

namespace Common {

namespace {
QString cacheFilePathOf(const QString &url) {
    const QByteArray digest = QCryptographicHash::hash(url.toUtf8(), QCryptographicHash::Md5).toHex();
    return getAppConfigDir() + "/" + QString::fromLatin1(digest) + "_4";
}
} // namespace

bool getCacheFilePath(const QString &url, QString *path) {
    const QString file = cacheFilePathOf(url);
    if (path) {
        *path = QDir::toNativeSeparators(file);
    }
    // An empty file was never a finished download.
    const QFileInfo info(file);
    return info.isFile() && info.size() > 0;
}

void saveCacheFileAsync(const QString &url, const QByteArray &data) {
    if (data.isEmpty()) {
        return;
    }
    QThreadPool::globalInstance()->start(new WriteFileRunnable(url, data), 0);
}

void WriteFileRunnable::run() {
    // Written aside and renamed, so a reader never loads half an image.
    const QString file = cacheFilePathOf(url_);
    const int err =
        platform::writeFileAtomically(file.toStdString(), std::string_view(data_.constData(), data_.size()));
    if (err != 0) {
        LOG_WARN(LogModule::Global) << "cache file not written, errno " << err;
    }
}

} // namespace Common
