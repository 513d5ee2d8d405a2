// The analytics client's outside inputs: a raw properties text (which may come
// from the remote peer) and a staging file left by an earlier run. The first
// byte chooses which.
#include <string>

#include "fuzz_support.h"
#include "zentrik_analytics/record_consumer.h"

using namespace zentrik_analytics;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view input = quillon::fuzz::asText(data + 1, size - 1);
    const std::string staging = (quillon::fuzz::sysroot() / "staging_file").string();
    if (data[0] & 1) {
        quillon::fuzz::writeInput("staging_file", input);
        // Construction and destruction load the file and stage the queue again.
        RecordConsumer consumer("", staging, 20);
        for (const std::string &line : consumer.Records()) {
            IsRecordLine(line);
        }
    } else {
        std::remove(staging.c_str());
        RecordConsumer consumer("", "", 20);
        utils::ObjectNode record;
        record.SetString("type", "track");
        PropertiesNode properties;
        properties.SetString("$lib", "cpp");
        consumer.AddRecordRaw(record, properties, std::string(input));
        IsRecordLine(std::string(input));
    }
    return 0;
}
