/*
 * Passes four calls on to the host interface and supplies the answers for when there is none. The
 * host is looked up anew on each call and not kept, so a change of host takes effect at the next
 * call.
 */
#include "modules/coreapp/control/presenter/presenter_host.h"

#include "modules/coreapp/core_application.h"
#include "modules/coreapp/host_interface.h"
#include "xbase/string_conv.h"
#include "xbase/string_table.h"

namespace presenter_host {

std::u16string translate(const std::string &key) {
    if (IHostInterface *host = CoreApplication::getHostInterface()) {
        return host->translate(key);
    }
    return StringTable::getString(xbase::utf8ToUtf16(key));
}

// The "not below" answer keeps stored choices: readTrueColorSetting erases the true-colour setting
// when this returns true.
bool isBelowVersion(const std::string &deviceId, const std::string &minimumVersion, bool remoteAssist) {
    IHostInterface *host = CoreApplication::getHostInterface();
    return host != nullptr && host->isBelowVersion(deviceId, minimumVersion, remoteAssist);
}

int queryConnectionState() {
    IHostInterface *host = CoreApplication::getHostInterface();
    return host != nullptr ? host->queryConnectionState() : 0;
}

void onConnectWindowGone() {
    if (IHostInterface *host = CoreApplication::getHostInterface()) {
        host->onConnectWindowGone();
    }
}

} // namespace presenter_host
