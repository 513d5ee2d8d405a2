#pragma once

// A tone (48 kHz stereo, 16-bit) whose every sample is a value of its own and
// never 0, so that a capture alone tells where each of the tone's frames
// landed: a cycle a sound server lost shows as silence where frames should
// be, and whatever else a recorder did (frames dropped, inserted, repeated,
// reordered or changed) shows against a reference recorder of the same
// stream.
//
//   quillon::test::NumberedTone tone(12000);
//   auto host = tone.find(hostBytes), reference = tone.find(referenceBytes);
//   std::string faults = quillon::test::faultsBesideReference(host, reference);
//
// find() reads whole frames from the capture's first byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillon::test {

// Where a capture holds the tone.
struct ToneInCapture {
    std::vector<std::int64_t> at; // per tone frame, its frame index in the capture; -1 where it lacks it
    std::size_t found = 0;        // tone frames the capture holds
    std::size_t foreign = 0;      // frames that are neither silence nor a frame of the tone
    std::size_t repeated = 0;     // tone frames met again
    std::size_t outOfOrder = 0;   // tone frames met after a later one
};

class NumberedTone {
public:
    static constexpr std::size_t kMostFrames = 15000; // each sample value used once
    explicit NumberedTone(std::size_t frames);

    std::size_t frames() const { return samples_.size() / 2; }
    const std::vector<std::int16_t> &samples() const { return samples_; }
    ToneInCapture find(const std::uint8_t *bytes, std::size_t size) const;
    ToneInCapture find(const std::vector<std::uint8_t> &bytes) const { return find(bytes.data(), bytes.size()); }

private:
    std::vector<std::int16_t> samples_;
    std::vector<std::int32_t> indexOf_; // by sample value, its index in samples_; -1 for none
};

// What `capture` did wrong beside `reference`, a recorder of the same stream
// that was recording before the tone began; empty when nothing. Faults: a
// tone frame the reference holds and the capture lacks; two neighbouring
// frames of the tone that lie apart in the capture (bytes inserted between
// them) unless the reference has them as far apart (the server put it
// there); foreign, repeated or reordered frames. What both lack is the
// server's loss, no fault.
std::string faultsBesideReference(const ToneInCapture &capture, const ToneInCapture &reference);

} // namespace quillon::test
