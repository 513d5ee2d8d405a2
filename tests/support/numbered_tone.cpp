/*
 * Generates a stereo tone whose sample values identify their own position, finds its frames in
 * captured bytes, and words the differences between two captures. The constructor fills the
 * samples together with a reverse table from value to index. find() uses that table to map each
 * captured frame back to a tone frame, and faultsBesideReference() compares two such maps.
 */
#include "support/numbered_tone.h"

#include <algorithm>
#include <cassert>
#include <sstream>

namespace quillon::test {

// Two interleaved samples per frame, left first. The reverse table has a slot for 0 and for every
// positive 16-bit value.
NumberedTone::NumberedTone(std::size_t frames) : samples_(2 * frames), indexOf_(32768, -1) {
    assert(frames <= kMostFrames);
    // 7919 is prime to 30000: the first 30000 samples take 30000 different values.
    for (std::size_t i = 0; i < samples_.size(); ++i) {
        // Values lie in 1..30000: i = 0 gives 1, i = 1 gives 7920, and i = 4 gives 1 + 31676 %
        // 30000 = 1677.
        samples_[i] = static_cast<std::int16_t>(1 + (i * 7919) % 30000);
        indexOf_[static_cast<std::size_t>(samples_[i])] = static_cast<std::int32_t>(i);
    }
}

ToneInCapture NumberedTone::find(const std::uint8_t *bytes, std::size_t size) const {
    ToneInCapture out;
    out.at.assign(frames(), -1);
    auto sampleAt = [bytes](std::size_t offset) {
        // Samples are little-endian: the low byte comes first.
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8)));
    };
    // The sign check also keeps a negative value from becoming a huge table index.
    auto indexOf = [this](std::int16_t value) { return value > 0 ? indexOf_[static_cast<std::size_t>(value)] : -1; };
    std::int64_t latest = -1;
    // An incomplete frame at the end is ignored: 10 bytes hold two frames.
    for (std::size_t frame = 0; 4 * frame + 4 <= size; ++frame) {
        const std::int16_t left = sampleAt(4 * frame), right = sampleAt(4 * frame + 2);
        if (left == 0 && right == 0) {
            continue;
        }
        const std::int32_t index = indexOf(left);
        // A tone frame has a left sample at an even index and the very next sample on the right.
        // Swapped channels, or halves of two different frames, therefore count as foreign.
        if (index < 0 || index % 2 != 0 || indexOf(right) != index + 1) {
            ++out.foreign;
            continue;
        }
        const std::int64_t k = index / 2;
        // The first place found is kept, and a repeat is not also counted as out of order.
        if (out.at[static_cast<std::size_t>(k)] >= 0) {
            ++out.repeated;
            continue;
        }
        out.at[static_cast<std::size_t>(k)] = static_cast<std::int64_t>(frame);
        ++out.found;
        // Frames met as 0, 2, 1 count one out of order; latest stays at 2.
        if (k < latest) {
            ++out.outOfOrder;
        }
        latest = std::max(latest, k);
    }
    return out;
}

std::string faultsBesideReference(const ToneInCapture &capture, const ToneInCapture &reference) {
    std::ostringstream faults;
    const std::size_t frames = capture.at.size();
    // Less than half the tone in the reference, under 6000 of 12000 frames, is reported as a
    // fault, as too little would be left to compare.
    if (reference.at.size() != frames || reference.found < frames / 2) {
        faults << "the reference recorder holds only " << reference.found << " of the tone's " << frames
               << " frames: nothing to judge against; ";
    }
    std::size_t lacking = 0, apart = 0, firstLacking = 0, firstApart = 0;
    for (std::size_t k = 0; k < frames && k < reference.at.size(); ++k) {
        // The increment stands last in the condition, so it runs only for a lacking frame, and the
        // body only for the first one.
        if (reference.at[k] >= 0 && capture.at[k] < 0 && lacking++ == 0) {
            firstLacking = k;
        }
        if (k + 1 < frames && capture.at[k] >= 0 && capture.at[k + 1] >= 0) {
            const std::int64_t distance = capture.at[k + 1] - capture.at[k];
            // Neighbours at capture frames 10 and 14 are 4 apart; that is excused only if the
            // reference also has them exactly 4 apart.
            const bool shared =
                reference.at[k] >= 0 && reference.at[k + 1] >= 0 && reference.at[k + 1] - reference.at[k] == distance;
            if (distance != 1 && !shared && apart++ == 0) {
                firstApart = k;
            }
        }
    }
    if (lacking > 0) {
        faults << lacking << " frames that the reference recorder holds are missing (the first: frame " << firstLacking
               << " of " << frames << "); ";
    }
    if (apart > 0) {
        faults << apart << " times bytes between neighbouring frames that the reference recorder does not have (the "
               << "first: after frame " << firstApart << "); ";
    }
    if (capture.foreign > 0) {
        faults << capture.foreign << " frames neither silence nor the tone; ";
    }
    if (capture.repeated > 0) {
        faults << capture.repeated << " frames of the tone repeated; ";
    }
    if (capture.outOfOrder > 0) {
        faults << capture.outOfOrder << " frames of the tone out of order; ";
    }
    return faults.str();
}

} // namespace quillon::test
