// The judgement of the sound-server tests: a capture of the virtual speaker
// against a reference recorder of the same monitor. What a server loses for
// both passes; what only the capture lost, or what it holds that the stream
// did not, fails.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/numbered_tone.h"

namespace halcyd::test {
namespace {

using Frames = std::vector<std::uint32_t>; // one stereo frame each, both samples as they lie in memory

Frames silence(std::size_t frames) {
    return Frames(frames, 0);
}

// The tone as a recorder of the monitor has it: silence, the tone, silence.
Frames recording(const quillon::test::NumberedTone &tone) {
    Frames out = silence(200);
    for (std::size_t k = 0; k < tone.frames(); ++k) {
        std::uint32_t frame = 0;
        std::memcpy(&frame, tone.samples().data() + 2 * k, 4);
        out.push_back(frame);
    }
    Frames after = silence(200);
    out.insert(out.end(), after.begin(), after.end());
    return out;
}

quillon::test::ToneInCapture find(const quillon::test::NumberedTone &tone, const Frames &frames) {
    return tone.find(reinterpret_cast<const std::uint8_t *>(frames.data()), frames.size() * 4);
}

// `count` frames from `at` on (an index into the recording) replaced by silence.
void silenced(Frames &frames, std::size_t at, std::size_t count) {
    std::fill(frames.begin() + static_cast<std::ptrdiff_t>(at),
              frames.begin() + static_cast<std::ptrdiff_t>(at + count), 0u);
}
void removed(Frames &frames, std::size_t at, std::size_t count) {
    frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(at),
                 frames.begin() + static_cast<std::ptrdiff_t>(at + count));
}
void inserted(Frames &frames, std::size_t at, const Frames &what) {
    frames.insert(frames.begin() + static_cast<std::ptrdiff_t>(at), what.begin(), what.end());
}

TEST(ReferenceJudgement, ServerLossesPassAndTheCapturesOwnFaultsFail) {
    const quillon::test::NumberedTone tone(2000);
    struct Case {
        const char *name;
        std::function<void(Frames &capture, Frames &reference)> change;
        const char *fault; // a part of the judgement's text; "" for none
    };
    const std::vector<Case> cases{
        {"the same bytes", [](Frames &, Frames &) {}, ""},
        {"a cycle both lost to silence",
         [](Frames &c, Frames &r) {
             silenced(c, 700, 256);
             silenced(r, 700, 256);
         },
         ""},
        {"a cycle both lost outright",
         [](Frames &c, Frames &r) {
             removed(c, 700, 256);
             removed(r, 700, 256);
         },
         ""},
        {"a cycle the server lost to silence for the capture, outright for the reference",
         [](Frames &c, Frames &r) {
             silenced(c, 700, 256);
             removed(r, 700, 256);
         },
         ""},
        {"silence the server put into the stream",
         [](Frames &c, Frames &r) {
             inserted(c, 900, silence(256));
             inserted(r, 900, silence(256));
         },
         ""},
        {"a cycle only the reference lost", [](Frames &, Frames &r) { silenced(r, 1200, 256); }, ""},
        {"a block the capture dropped", [](Frames &c, Frames &) { removed(c, 1000, 480); }, "missing"},
        {"a block the capture lost to silence", [](Frames &c, Frames &) { silenced(c, 1000, 480); }, "missing"},
        {"the tone's first block dropped", [](Frames &c, Frames &) { removed(c, 200, 480); }, "missing"},
        {"silence the capture put between frames", [](Frames &c, Frames &) { inserted(c, 900, silence(480)); },
         "bytes between"},
        {"a block repeated",
         [](Frames &c, Frames &) {
             Frames block(c.begin() + 600, c.begin() + 1080);
             inserted(c, 1080, block);
         },
         "repeated"},
        {"two blocks swapped",
         [](Frames &c, Frames &) { std::rotate(c.begin() + 600, c.begin() + 1080, c.begin() + 1560); }, "out of order"},
        {"a sample changed", [](Frames &c, Frames &) { c[1500] ^= 0x10u; }, "neither silence nor the tone"},
        {"a reference that lost most of the tone", [](Frames &, Frames &r) { silenced(r, 200, 1500); },
         "nothing to judge against"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Frames capture = recording(tone), reference = recording(tone);
        c.change(capture, reference);
        const std::string faults = quillon::test::faultsBesideReference(find(tone, capture), find(tone, reference));
        if (*c.fault == '\0') {
            EXPECT_EQ(faults, "");
        } else {
            EXPECT_NE(faults.find(c.fault), std::string::npos) << faults;
        }
    }
}

} // namespace
} // namespace halcyd::test
