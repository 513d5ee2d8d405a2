// The service pipe's frame decoders, fed the stream in reads whose sizes the
// input chooses: the first byte is the read size, the rest the stream.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "ipc/ipc_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const size_t step = data[0] == 0 ? 1 : data[0];
    const std::string_view stream = quillon::fuzz::asText(data + 1, size - 1);

    IpcFrameDecoder decoder("FuzzChannel");
    for (size_t at = 0; at < stream.size(); at += step) {
        const std::string_view read = stream.substr(at, step);
        bool headerSeen = false;
        std::vector<std::string> frames;
        if (decoder.onRecvData(read.data(), static_cast<int>(read.size()), &headerSeen, &frames) ==
            IpcFrameDecoder::Result::BadFrame) {
            break;
        }
    }

    IpcFrameCutter cutter;
    std::vector<IpcReceived> received;
    for (size_t at = 0; at < stream.size();) {
        uint32_t room = 0;
        char *target = cutter.readTarget(&room);
        const size_t count = std::min<size_t>({size_t{room}, step, stream.size() - at});
        std::copy_n(stream.data() + at, count, target);
        cutter.commit(static_cast<uint32_t>(count), &received);
        at += count;
    }
    return 0;
}
