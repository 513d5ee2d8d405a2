/*
 * Feeds NegotiationHelper capability messages as JSON, then checks the lists it stores and the
 * answers it picks from them. cap and caps build the text, onDualNegotiateCapability replaces the
 * stored lists, and the queries search whatever the last messages left there. In the expectations
 * codec 2 is H.265 and 1 is H.264, bit depth 8 means no HDR, and result -3 means that no usable
 * entry matched. LogCapture makes skipped and malformed input visible, because the parse reports
 * it only through the log.
 */
#include "biz_common/negotiation/negotiation_helper.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace {

using Negotiation::FrameQualityCapability;
using Negotiation::NegotiationHelper;

// Builds one capability element with all seven keys. The default size is non-zero, so a case has
// to ask for an unusable width explicitly. max_height must stay the last key, because a test below
// cuts the text from there to the end.
std::string cap(int chroma, int quality, int result, int bitDepth, int codec, int width = 1920, int height = 1080) {
    return "{\"chroma_sampling\":" + std::to_string(chroma) + ",\"max_frame_quality\":" + std::to_string(quality) +
           ",\"result\":" + std::to_string(result) + ",\"bit_depth\":" + std::to_string(bitDepth) +
           ",\"video_codec\":" + std::to_string(codec) + ",\"max_width\":" + std::to_string(width) +
           ",\"max_height\":" + std::to_string(height) + "}";
}

// Wraps the elements in a message that names only the capability list; no entries gives an empty
// array, which still counts as a report.
std::string caps(const std::vector<std::string> &entries) {
    std::string out = "{\"frame_quality_capability\":[";
    for (size_t i = 0; i < entries.size(); ++i) {
        out += (i ? "," : "") + entries[i];
    }
    return out + "]}";
}

TEST(NegotiationParse, NormalisesEachCapabilityField) {
    NegotiationHelper helper;
    helper.onDualNegotiateCapability(
        caps({cap(7, 9, 5, 10, 0), cap(3, 4, -2, 8, 1, 3840, 2160), cap(2, -1, -4, 12, 2)}));
    const auto &list = helper.capabilities();
    ASSERT_EQ(list.size(), 3u);
    struct Row {
        int chroma, quality, result;
        bool hdr;
        int codec, width, height;
    };
    // In the first row chroma 7 becomes 1, quality 9 becomes -1, result 5 becomes 0 and codec 0
    // becomes 2. The second row passes through unchanged, including its result -2, whereas the
    // third row's -4 is reset to 0. Bit depths 10 and 12 both read as HDR.
    const Row expected[] = {
        {1, -1, 0, true, 2, 1920, 1080}, {3, 4, -2, false, 1, 3840, 2160}, {2, -1, 0, true, 2, 1920, 1080}};
    for (size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i].chroma_sampling, expected[i].chroma);
        EXPECT_EQ(list[i].max_frame_quality, expected[i].quality);
        EXPECT_EQ(list[i].result, expected[i].result);
        EXPECT_EQ(list[i].hdr, expected[i].hdr);
        EXPECT_EQ(list[i].codec_type, expected[i].codec);
        EXPECT_EQ(list[i].max_width, expected[i].width);
        EXPECT_EQ(list[i].max_height, expected[i].height);
    }
    EXPECT_TRUE(helper.supportNegotiate());
}

TEST(NegotiationParse, EachMessageReplacesOnlyTheListsItNames) {
    NegotiationHelper helper;
    helper.onDualNegotiateCapability(
        "{\"frame_quality_capability\":[" + cap(1, 3, 0, 8, 2) +
        "],\"local_display_info\":[{\"id\":1,\"fps\":60,\"hdr\":0}],"
        "\"remote_display_info\":[{\"id\":2,\"fps\":144,\"hdr\":1},{\"id\":3,\"fps\":75,\"hdr\":0}]}");
    ASSERT_EQ(helper.remoteDisplays().size(), 2u);
    EXPECT_EQ(helper.getRemoteDisplayFps(), 144);

    // Only the remote list is named, so the capability and the local display must survive. The two
    // old remote entries are replaced by one; appending would have given three.
    helper.onDualNegotiateCapability("{\"remote_display_info\":[{\"id\":9,\"fps\":50,\"hdr\":1}]}");
    EXPECT_EQ(helper.capabilities().size(), 1u);
    ASSERT_EQ(helper.localDisplays().size(), 1u);
    ASSERT_EQ(helper.remoteDisplays().size(), 1u);
    EXPECT_EQ(helper.remoteDisplays()[0].id, 9);
    EXPECT_EQ(helper.getRemoteDisplayFps(), 50);

    // An empty array is a report of nothing: the list empties.
    helper.onDualNegotiateCapability("{\"frame_quality_capability\":[]}");
    EXPECT_FALSE(helper.supportNegotiate());
    EXPECT_EQ(helper.localDisplays().size(), 1u);
}

TEST(NegotiationParse, IncompleteElementsAreSkippedAndUnknownKeysLogged) {
    quillon::test::LogCapture log;
    NegotiationHelper helper;
    std::string missingHeight = cap(1, 2, 0, 8, 1);
    // The cut also takes the closing brace, which is put back next, so the element remains valid
    // JSON and lacks just one key.
    missingHeight.erase(missingHeight.find(",\"max_height\""));
    missingHeight += "}";
    helper.onDualNegotiateCapability("{\"extra\":[],\"frame_quality_capability\":[" + missingHeight + "," +
                                     cap(1, 3, 0, 8, 2) + "],\"local_display_info\":[{\"id\":1,\"fps\":60}]}");
    ASSERT_EQ(helper.capabilities().size(), 1u);
    EXPECT_EQ(helper.capabilities()[0].max_frame_quality, 3);
    EXPECT_TRUE(helper.localDisplays().empty());
    EXPECT_TRUE(log.has("error", "unknown entry: extra"));
    EXPECT_TRUE(log.has("error", "the value is not an valid Object"));
    // One report is for the capability without a height and one for the display without hdr; the
    // array under the unknown key is empty and adds none.
    EXPECT_EQ(log.count("the value is not an valid Object"), 2);
}

// Malformed input stops the parse where it is; what was read before stays.
TEST(NegotiationParse, MalformedInputEndsTheParseWithoutThrowing) {
    const std::string goodDisplays = "\"local_display_info\":[{\"id\":1,\"fps\":60,\"hdr\":0}],"
                                     "\"remote_display_info\":[{\"id\":2,\"fps\":60,\"hdr\":0}]";
    struct Case {
        const char *name;
        std::string text;
        size_t capabilities;
        size_t localDisplays;
    };
    // a_first and frame_quality_capability both sort before local_display_info, so an error under
    // either leaves the displays unread and their count at 0. Only the first case keeps a
    // capability, because its good element stands before the bad one.
    const Case cases[] = {
        // A string element ends the parse; the display lists come later in key order.
        {"string element", "{\"frame_quality_capability\":[" + cap(1, 2, 0, 8, 1) + ",\"x\"]," + goodDisplays + "}", 1,
         0},
        {"value not an array", "{\"frame_quality_capability\":5," + goodDisplays + "}", 0, 0},
        {"unknown key with a number", "{\"a_first\":1," + goodDisplays + "}", 0, 0},
        {"unconvertible value",
         "{\"frame_quality_capability\":[{\"chroma_sampling\":\"abc\",\"max_frame_quality\":1,\"result\":0,"
         "\"bit_depth\":8,\"video_codec\":1,\"max_width\":1,\"max_height\":1}]," +
             goodDisplays + "}",
         0, 0},
        {"value out of range", "{\"local_display_info\":[{\"id\":1,\"fps\":99999999999,\"hdr\":0}]}", 0, 0},
        {"top level array", "[1,2]", 0, 0},
        {"not json", "{\"frame_quality_capability\":[", 0, 0},
        {"too deep", std::string(100, '[') + std::string(100, ']'), 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture and helper for each case keep an earlier case's error line or list from
        // satisfying the checks.
        quillon::test::LogCapture log;
        NegotiationHelper helper;
        EXPECT_NO_THROW(helper.onDualNegotiateCapability(c.text));
        EXPECT_EQ(helper.capabilities().size(), c.capabilities);
        EXPECT_EQ(helper.localDisplays().size(), c.localDisplays);
        EXPECT_TRUE(log.has("error", "] Error: "));
    }
}

TEST(NegotiationQuery, NegotiationSupportPicksByCodecAndQuality) {
    struct Case {
        const char *name;
        std::vector<std::string> entries;
        int quality;
        int expectedCodec;
        int expectedResult;
        int expectedQuality;
    };
    // A result of 0 comes before quality: a clean H.264 at 1 beats an H.265 at 4 that carries -2.
    // Among clean entries H.265 is kept if it reaches the asked quality; otherwise the higher
    // quality wins, so 3 against 4 picks H.264 and 3 against 3 stays with H.265. A failed entry is
    // returned with its own result only when nothing better exists. Asking for 5 sets no minimum,
    // so H.265 at 1 is taken although H.264 offers 2.
    const Case cases[] = {
        {"H.264 reaches the asked quality", {cap(1, 3, 0, 8, 2), cap(1, 4, 0, 8, 1)}, 4, 1, 0, 4},
        {"ties go to H.265", {cap(1, 3, 0, 8, 2), cap(1, 3, 0, 8, 1)}, 4, 2, 0, 3},
        {"neither reaches: the better one", {cap(1, 1, 0, 8, 2), cap(1, 2, 0, 8, 1)}, 4, 1, 0, 2},
        {"only a clean H.264", {cap(1, 1, 0, 8, 1)}, 3, 1, 0, 1},
        {"clean beats a failed H.265", {cap(1, 4, -2, 8, 2), cap(1, 1, 0, 8, 1)}, 4, 1, 0, 1},
        {"usable but failed", {cap(1, 4, -1, 8, 2)}, 4, 2, -1, 4},
        {"zero width is unusable", {cap(1, 4, 0, 8, 2, 0, 1080)}, 4, 2, -3, 0},
        {"other chroma does not match", {cap(3, 4, 0, 8, 2)}, 4, 2, -3, 0},
        {"nothing at all", {}, 4, 2, -3, 0},
        {"quality 5 has no minimum", {cap(1, 1, 0, 8, 2), cap(1, 2, 0, 8, 1)}, 5, 2, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NegotiationHelper helper;
        helper.onDualNegotiateCapability(caps(c.entries));
        const FrameQualityCapability r = helper.negotiationSupport(1, false, c.quality);
        EXPECT_EQ(r.codec_type, c.expectedCodec);
        EXPECT_EQ(r.result, c.expectedResult);
        EXPECT_EQ(r.max_frame_quality, c.expectedQuality);
    }
}

TEST(NegotiationQuery, BestParamFallsBackAndNeverPromisesMore) {
    NegotiationHelper helper;
    helper.onDualNegotiateCapability(caps({cap(1, 4, 0, 8, 2, 1280, 720)}));
    // 4:4:4+HDR, 4:2:0+HDR and 4:4:4 fail; 4:2:0 without HDR answers, capped at the asked quality.
    FrameQualityCapability r = helper.getBestParam(3, true, 3);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.chroma_sampling, 1);
    EXPECT_FALSE(r.hdr);
    EXPECT_EQ(r.max_width, 1280);
    // The entry offers 4 but only 3 was asked, so the lower number is returned, while the size
    // still comes from the entry.
    EXPECT_EQ(r.max_frame_quality, 3);

    // Another chroma with HDR retries only without HDR.
    r = helper.getBestParam(1, true, 4);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.max_frame_quality, 4);
    // Chroma 2 drops HDR but does not fall back to chroma 1, so the only stored entry goes unused
    // and the answer is -3.
    r = helper.getBestParam(2, true, 4);
    EXPECT_EQ(r.result, -3);

    NegotiationHelper onlyFast;
    onlyFast.onDualNegotiateCapability(caps({cap(1, 1, 0, 8, 1)}));
    // Quality 5 is handed back as asked even though the entry itself stops at 1; it is not capped
    // like the lower qualities.
    r = onlyFast.getBestParam(1, false, 5);
    EXPECT_EQ(r.codec_type, 1);
    EXPECT_EQ(r.max_frame_quality, 5);
}

TEST(NegotiationQuery, CheckRevertFrameQuality) {
    struct Case {
        // Each row is the asked quality, the offered one and the outcome. 5 overwrites the offer
        // even when that is lower, so 1 becomes 5. The other rows end with the smaller of the two:
        // 2 against 4 gives 2, and 4 against 2 stays 2.
        int quality, before, after;
    } cases[] = {{0, 3, 0}, {5, 1, 5}, {2, 4, 2}, {4, 4, 4}, {4, 2, 2}};
    for (const Case &c : cases) {
        FrameQualityCapability r;
        r.max_frame_quality = c.before;
        Negotiation::checkRevertFrameQuality(c.quality, r);
        EXPECT_EQ(r.max_frame_quality, c.after) << c.quality << " " << c.before;
    }
}

TEST(NegotiationQuery, MaxQualityAndDisplayHdr) {
    NegotiationHelper helper;
    // Before any message has arrived, a query finds no match and gives -3, and the remote frame
    // rate falls back to 30.
    EXPECT_EQ(helper.getMaxQuality(1, false, 2).result, -3);
    EXPECT_EQ(helper.getRemoteDisplayFps(), 30);
    // Both flags start as true so that the call is seen to write false, not merely to leave them
    // alone.
    bool local = true;
    bool remote = true;
    helper.checkIfDisplaySupportHDR(0, local, remote);
    EXPECT_FALSE(local);
    EXPECT_FALSE(remote);

    helper.onDualNegotiateCapability("{\"frame_quality_capability\":[" + cap(1, 2, 0, 8, 2) + "," + cap(1, 3, 0, 8, 2) +
                                     "," + cap(1, 4, 0, 10, 2) +
                                     "],\"local_display_info\":[{\"id\":1,\"fps\":60,\"hdr\":1},{\"id\":2,\"fps\":"
                                     "60,\"hdr\":0}],\"remote_display_info\":[{\"id\":3,\"fps\":60,\"hdr\":1}]}");
    EXPECT_EQ(helper.getMaxQuality(1, false, 2).max_frame_quality, 2); // the first match
    // Only the third entry has a bit depth of 10, so asking for HDR skips the two before it.
    EXPECT_EQ(helper.getMaxQuality(1, true, 2).max_frame_quality, 4);
    EXPECT_EQ(helper.getMaxQuality(1, false, 1).result, -3);

    quillon::test::LogCapture log;
    // The local answer is true although the second local display lacks HDR. The remote answer is
    // false although the one remote display has it; 7 is neither that display's id nor a position
    // in the list.
    helper.checkIfDisplaySupportHDR(7, local, remote);
    EXPECT_TRUE(local);
    EXPECT_FALSE(remote);
    EXPECT_EQ(log.count("local display:support HDR, remote display:does not support HDR"), 1);
}

} // namespace
