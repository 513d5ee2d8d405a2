#pragma once

// What the streaming engine reports about the video capabilities of both ends
// of a connection, and the answers the presenter needs before it changes
// chroma sampling, HDR or quality.
//
//   Negotiation::NegotiationHelper helper;
//   helper.onDualNegotiateCapability(text);          // from the engine's event
//   auto r = helper.getBestParam(3, true, 4);         // 4:4:4, HDR, Blu-ray
//   if (r.result == 0) { /* use r.codec_type, r.max_width, ... */ }
//
// GUI thread only: the engine's event and every query arrive there, so the
// helper has no lock.
#include <string>
#include <vector>

namespace Negotiation {

// One display of one side as the engine reports it.
struct DisplayInfo {
    int id = 0;
    int fps = 0;
    // The engine's HDR state; 0 means the display can show HDR.
    int hdr = 0;
};

// One supported (chroma, HDR, codec) combination, and the result of every query.
struct FrameQualityCapability {
    int chroma_sampling = 1;   // 1 4:2:0, 2 4:2:2, 3 4:4:4, 4 4:0:0
    int max_frame_quality = 0; // 0 none/automatic .. 4 Blu-ray; -1 unknown value received
    bool hdr = false;
    int codec_type = 2; // 1 H.264, 2 H.265
    int max_width = 0;
    int max_height = 0;
    int result = 0; // 0 supported, -1 this side cannot, -2 the peer cannot, -3 no such combination

    bool usable() const { return max_width != 0 && max_height != 0; }
    bool clean() const { return usable() && result == 0; }
    static FrameQualityCapability failure() {
        FrameQualityCapability f;
        f.result = -3;
        return f;
    }
};

class NegotiationHelper {
public:
    // Replaces the lists whose keys the JSON text carries; never throws.
    void onDualNegotiateCapability(const std::string &json);

    bool supportNegotiate() const;
    FrameQualityCapability negotiationSupport(int chroma, bool hdr, int quality) const;
    FrameQualityCapability getBestParam(int chroma, bool hdr, int quality) const;
    FrameQualityCapability getMaxQuality(int chroma, bool hdr, int codecType) const;
    void fillNegotiationParam(int chroma, bool hdr, FrameQualityCapability &h264, FrameQualityCapability &h265) const;
    void checkIfDisplaySupportHDR(int screenId, bool &local, bool &remote) const;
    int getRemoteDisplayFps() const;

    const std::vector<DisplayInfo> &localDisplays() const { return vec_local_display_; }
    const std::vector<DisplayInfo> &remoteDisplays() const { return vec_remote_display_; }
    const std::vector<FrameQualityCapability> &capabilities() const { return vec_capability_; }

    // The engine's text is small; anything far larger is not a capability report.
    static constexpr size_t kMaxTextBytes = 1024 * 1024;

private:
    std::vector<DisplayInfo> vec_local_display_;
    std::vector<DisplayInfo> vec_remote_display_;
    std::vector<FrameQualityCapability> vec_capability_;
};

// Keeps a result from promising more than was asked for; 0 and 5 (no minimum)
// pass through as the asked quality.
void checkRevertFrameQuality(int quality, FrameQualityCapability &result);

} // namespace Negotiation
