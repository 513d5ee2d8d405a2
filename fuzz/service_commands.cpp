// The service proxy reading command messages from the local service.
#include <string>

#include "fuzz_support.h"
#include "modules/coreapp/control/ipc_svr_proxy/ipc_svr_proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    quillon::fuzz::sysroot();
    static IpcSvrProxy proxy;
    proxy.onRecvData(std::string(quillon::fuzz::asText(data, size)));
    return 0;
}
