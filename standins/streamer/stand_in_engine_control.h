#pragma once

// The test door of the stand-in streaming engine. Tests find it with
// dlsym("StreamerStandInControl") in the library the program loaded and steer
// the engine through it: what each slot answers, whether the exchange is
// refused, which callbacks fire (always on the engine's own thread), and what
// the program handed to each slot (deep copies, taken during the call). The
// record keeps the most recent calls within 4 MiB of bytes and 100,000 calls
// (always the latest whole), so a long transfer does not keep everything it
// sent.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "modules/coreapp/streamer/streamer_interface.h"

namespace streamer_standin {

struct RecordedCall {
    int slot = -1;
    std::map<std::string, int64_t> numbers;
    std::map<std::string, std::string> bytes;
    std::map<std::string, std::u16string> texts;
    std::vector<std::string> servers;
};

class EngineControl {
public:
    virtual ~EngineControl() = default;
    // The slot answers `result` from now on (for slot 2, the handle).
    virtual void setResult(int slot, int32_t result) = 0;
    virtual void setRefuseExchange(bool refuse) = 0;
    // Slot 15's answer; `present` false leaves the buffer null.
    virtual void setDecoderCapability(const std::string &json, bool present) = 0;
    virtual void setVersion(const std::string &version) = 0;
    virtual std::vector<RecordedCall> calls() = 0;
    // How many of the oldest calls the record let go to stay within its bounds.
    virtual uint64_t forgottenCalls() = 0;
    // The id of the last {"cb":"mark","id":n} line a peer sent; every callback
    // the peer sent before it has been made.
    virtual uint64_t lastPeerMark() = 0;
    // Runs `fire` on the engine thread with the program's callback table (all
    // entries null before an exchange) and waits until it has run.
    virtual void fire(const std::function<void(const StreamerCallbackTable &)> &fire) = 0;
    // Queues `fire` on the engine thread without waiting.
    virtual void post(const std::function<void(const StreamerCallbackTable &)> &fire) = 0;
    // Back to the defaults; forgets the calls and the callback table.
    virtual void reset() = 0;
    // The abort handler the last exchange handed over.
    virtual StreamerSignalHandler savedAbortHandler() = 0;
};

} // namespace streamer_standin

extern "C" {
using StreamerStandInControlFn = streamer_standin::EngineControl *(*)();
}
