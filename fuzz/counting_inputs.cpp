// The counting client's outside inputs: event parameter texts, the service's
// answers as the debug log redacts them, and the data file. The first byte
// chooses which.
#include <string>

#include "fuzz_support.h"
#include "tallyx/params.h"
#include "tallyx/sdk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string input(quillon::fuzz::asText(data + 1, size - 1));
    static tallyx::Sdk sdk;
    switch (data[0] % 3) {
    case 0: {
        std::string text;
        std::string id;
        sdk.BuildEventJson("fuzz", input, false, true, text, id);
        sdk.BuildEventJson("fuzz", input, true, true, text, id);
        break;
    }
    case 1:
        tallyx::redactSecrets(input);
        break;
    default: {
        const std::string path = quillon::fuzz::writeInput("tallyx.data", input).string();
        sdk.SetAsideOversizedDataFile(path);
        sdk.ReadDataFile(path, "runtime_data", "device_id", "");
        sdk.ReadDataFile(path, "runtime_data", "init_timestamp", "unknown");
        break;
    }
    }
    return 0;
}
