/*
 * Turns the engine's JSON report into three lists and answers from them which chroma, HDR, codec
 * and quality a connection can use. onDualNegotiateCapability checks the text, parses it and
 * refills the lists; the queries are const and just read them, so before the first report they
 * give failures or defaults. getBestParam calls negotiationSupport again with lesser demands when
 * the first answer is not a success. negotiationSupport in turn chooses between the H.264 and
 * H.265 entries that fillNegotiationParam collects.
 */
#include "biz_common/negotiation/negotiation_helper.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "base/log/log.h"
#include "platform/json_depth.h"

#define NEGO_LOG_INFO LOG_INFO(LogModule::Global)
#define NEGO_LOG_ERROR LOG_ERROR(LogModule::Global)

namespace Negotiation {

namespace {

// The engine lists a handful of displays and codec combinations; a list far
// longer than that is not trusted to be read whole.
constexpr size_t kMaxEntries = 256;

// An integer is taken as it is; anything else goes through the library's own
// conversion, which throws for text that is no number and for values out of range.
int readInt(const Poco::JSON::Object &object, const std::string &key) {
    // The parse functions do not catch this exception, so one bad number ends the reading of the
    // whole text; entries stored before it stay.
    return object.get(key).convert<Poco::Int32>();
}

// Checked before readInt because a missing key yields an empty value whose conversion throws. This
// way an incomplete entry is skipped by itself and the ones after it are still read.
bool hasKeys(const Poco::JSON::Object &object, std::initializer_list<const char *> keys) {
    for (const char *key : keys) {
        if (!object.has(key)) {
            return false;
        }
    }
    return true;
}

Poco::JSON::Object::Ptr elementAt(const Poco::JSON::Array &array, unsigned int index) {
    if (!array.isObject(index)) {
        throw Poco::JSON::JSONException("array element is not an object");
    }
    return array.getObject(index);
}

// An unknown chroma, such as 7, is filed as 1 (4:2:0).
int normaliseChroma(int value) {
    return value >= 1 && value <= 4 ? value : 1;
}
// The -1 lies below the minimum used for quality 0, so negotiationSupport passes over such an
// entry in its first two tests and can take it only in the later ones.
int normaliseFrameQuality(int value) {
    return value >= 0 && value <= 4 ? value : -1;
}
int normaliseResult(int value) {
    return value <= 0 && value >= -3 ? value : 0;
}

void parseFrameQualityCapability(const Poco::JSON::Array &array, std::vector<FrameQualityCapability> &out) {
    for (unsigned int i = 0; i < array.size(); ++i) {
        Poco::JSON::Object::Ptr element = elementAt(array, i);
        if (!hasKeys(*element, {"chroma_sampling", "max_frame_quality", "result", "bit_depth", "video_codec",
                                "max_width", "max_height"})) {
            NEGO_LOG_ERROR << "the value is not an valid Object";
            continue;
        }
        // Counts stored entries, so skipped ones do not use up the limit; the 256 already stored
        // remain in use.
        if (out.size() >= kMaxEntries) {
            NEGO_LOG_ERROR << "too many capability entries, the rest is ignored";
            return;
        }
        FrameQualityCapability c;
        c.chroma_sampling = normaliseChroma(readInt(*element, "chroma_sampling"));
        c.max_frame_quality = normaliseFrameQuality(readInt(*element, "max_frame_quality"));
        c.result = normaliseResult(readInt(*element, "result"));
        const int bitDepth = readInt(*element, "bit_depth");
        // A depth of 8 gives false, 10 and 12 give true. The depth itself is logged but not kept.
        c.hdr = bitDepth >= 10;
        c.codec_type = readInt(*element, "video_codec") == 1 ? 1 : 2;
        c.max_width = readInt(*element, "max_width");
        c.max_height = readInt(*element, "max_height");
        out.push_back(c);
        NEGO_LOG_INFO << "chroma:" << c.chroma_sampling << ", frame_quality:" << c.max_frame_quality
                      << ", max_width:" << c.max_width << ", max_height:" << c.max_height
                      << ", codec_type:" << c.codec_type << ", bit_depth:" << bitDepth << ", result:" << c.result;
    }
}

void parseDisplayInfo(const Poco::JSON::Array &array, std::vector<DisplayInfo> &out) {
    for (unsigned int i = 0; i < array.size(); ++i) {
        Poco::JSON::Object::Ptr element = elementAt(array, i);
        if (!hasKeys(*element, {"id", "fps", "hdr"})) {
            NEGO_LOG_ERROR << "the value is not an valid Object";
            continue;
        }
        if (out.size() >= kMaxEntries) {
            NEGO_LOG_ERROR << "too many display entries, the rest is ignored";
            return;
        }
        DisplayInfo d;
        d.id = readInt(*element, "id");
        d.fps = readInt(*element, "fps");
        d.hdr = readInt(*element, "hdr");
        out.push_back(d);
        NEGO_LOG_INFO << "id:" << d.id << ", fps:" << d.fps << ", hdr:" << d.hdr;
    }
}

Poco::JSON::Array::Ptr arrayOf(const Poco::JSON::Object &object, const std::string &key) {
    Poco::JSON::Array::Ptr array = object.getArray(key);
    // getArray gives a null pointer for a value of another type, and the caller dereferences the
    // result without a check of its own.
    if (array.isNull()) {
        throw Poco::JSON::JSONException("the value of " + key + " is not an array");
    }
    return array;
}

} // namespace

void NegotiationHelper::onDualNegotiateCapability(const std::string &json) {
    // The size is tested first, so the nesting scan runs over at most 1 MiB; a text of exactly
    // that size is still accepted.
    if (json.size() > kMaxTextBytes) {
        NEGO_LOG_ERROR << "Error: capability text of " << json.size() << " bytes refused";
        return;
    }
    if (!platform::jsonNestingWithin(json)) {
        NEGO_LOG_ERROR << "Error: capability text nests too deeply";
        return;
    }
    try {
        Poco::JSON::Parser parser; // members in key order, not insertion order
        const Poco::Dynamic::Var root = parser.parse(json);
        if (root.type() != typeid(Poco::JSON::Object::Ptr)) {
            throw Poco::JSON::JSONException("the top level is not an object");
        }
        const Poco::JSON::Object::Ptr object = root.extract<Poco::JSON::Object::Ptr>();
        for (const auto &member : *object) {
            const std::string &key = member.first;
            // Every value must be a list, also under a key this helper does not know.
            Poco::JSON::Array::Ptr array = arrayOf(*object, key);
            if (key == "frame_quality_capability") {
                // Cleared only when its key is present, so a list the text does not mention keeps
                // its earlier content. An exception does not roll anything back: with a bad
                // local_display_info, the new capabilities stay and the old remote list is left
                // alone, because its key sorts later.
                vec_capability_.clear();
                parseFrameQualityCapability(*array, vec_capability_);
                NEGO_LOG_INFO << "vec_capability size:" << vec_capability_.size();
            } else if (key == "local_display_info") {
                vec_local_display_.clear();
                parseDisplayInfo(*array, vec_local_display_);
            } else if (key == "remote_display_info") {
                vec_remote_display_.clear();
                parseDisplayInfo(*array, vec_remote_display_);
            } else {
                NEGO_LOG_ERROR << "unknown entry: " << key;
            }
        }
    } catch (const Poco::Exception &e) {
        NEGO_LOG_ERROR << "Error: " << e.displayText();
    } catch (const std::exception &e) {
        NEGO_LOG_ERROR << "Error: " << e.what();
    }
}

bool NegotiationHelper::supportNegotiate() const {
    NEGO_LOG_INFO << "vec_capability_ size:" << vec_capability_.size();
    // Entries with a non-zero result count too, so true does not promise that a query will
    // succeed.
    return !vec_capability_.empty();
}

// An output is left as passed when nothing matches. negotiationSupport relies on this: its default
// entries have zero width and height and therefore fail usable(). With several matches for one
// codec the last one wins, whereas getMaxQuality returns the first.
void NegotiationHelper::fillNegotiationParam(int chroma, bool hdr, FrameQualityCapability &h264,
                                             FrameQualityCapability &h265) const {
    for (const FrameQualityCapability &c : vec_capability_) {
        if (c.chroma_sampling != chroma || c.hdr != hdr) {
            continue;
        }
        if (c.codec_type == 1) {
            h264 = c;
        } else if (c.codec_type == 2) {
            h265 = c;
        }
    }
    NEGO_LOG_INFO << "result_265 result:" << h265.result << " frame_quality:" << h265.max_frame_quality
                  << " max_width:" << h265.max_width << " max_height:" << h265.max_height
                  << " result_264 result:" << h264.result << " frame_quality:" << h264.max_frame_quality
                  << " max_width:" << h264.max_width << " max_height:" << h264.max_height;
}

FrameQualityCapability NegotiationHelper::negotiationSupport(int chroma, bool hdr, int quality) const {
    NEGO_LOG_INFO << "chroma:" << chroma << " hdr:" << hdr << " quality:" << quality;
    // Stored qualities end at 4, so taking 5 literally would make both minimum tests below fail.
    const int minimum = (quality == 0 || quality == 5) ? 0 : quality;
    FrameQualityCapability h264;
    FrameQualityCapability h265;
    fillNegotiationParam(chroma, hdr, h264, h265);
    // H.265 is preferred if it reaches the minimum. For quality 4, with H.265 at 3 and H.264 at 4,
    // this test fails and the next one returns H.264.
    if (h265.clean() && h265.max_frame_quality >= minimum) {
        return h265;
    }
    if (h264.clean() && h264.max_frame_quality >= minimum) {
        return h264;
    }
    // Neither codec reaches the minimum, so the higher quality wins and a tie goes to H.265. Asked
    // for 4 with H.265 at 2 and H.264 at 3, this returns H.264 at 3.
    if (h265.clean() && h264.clean()) {
        return h265.max_frame_quality >= h264.max_frame_quality ? h265 : h264;
    }
    if (h265.clean()) {
        return h265;
    }
    if (h264.clean()) {
        return h264;
    }
    // No supported entry is left. One that has a size is returned with its non-zero result, so the
    // caller sees a specific code such as -1 instead of the general -3.
    if (h265.usable()) {
        return h265;
    }
    if (h264.usable()) {
        return h264;
    }
    return FrameQualityCapability::failure();
}

FrameQualityCapability NegotiationHelper::getBestParam(int chroma, bool hdr, int quality) const {
    NEGO_LOG_INFO << "chroma:" << chroma << " hdr:" << hdr << " quality:" << quality;
    FrameQualityCapability r = negotiationSupport(chroma, hdr, quality);
    NEGO_LOG_INFO << "result:" << r.result << " frame_quality:" << r.max_frame_quality;
    if (r.result != 0) {
        // 4:4:4 with HDR gives up chroma first, then HDR instead, then both: (3, HDR), (1, HDR),
        // (3, no HDR), (1, no HDR). Without HDR the single retry is (1, no HDR).
        if (chroma == 3) {
            r = negotiationSupport(1, hdr, quality);
            if (hdr && r.result != 0) {
                r = negotiationSupport(3, false, quality);
                if (r.result != 0) {
                    r = negotiationSupport(1, false, quality);
                }
            }
        } else if (hdr) {
            // Other chroma values are kept and HDR alone is dropped; a request without HDR has no
            // retry.
            r = negotiationSupport(chroma, false, quality);
        }
    }
    // Runs after a failure as well: asked for quality 5, a failed answer carries max_frame_quality
    // 5, so callers must look at result first.
    checkRevertFrameQuality(quality, r);
    return r;
}

// Returns the first match whatever its result code, so the caller has to check result and size.
FrameQualityCapability NegotiationHelper::getMaxQuality(int chroma, bool hdr, int codecType) const {
    NEGO_LOG_INFO << "chroma:" << chroma << " hdr_codec:" << hdr << " codec_type:" << codecType;
    for (const FrameQualityCapability &c : vec_capability_) {
        if (c.chroma_sampling == chroma && c.hdr == hdr && c.codec_type == codecType) {
            return c;
        }
    }
    return FrameQualityCapability::failure();
}

void NegotiationHelper::checkIfDisplaySupportHDR(int /*screenId*/, bool &local, bool &remote) const {
    // One display with state 0 is enough for its side; an empty list gives false.
    auto anyHdr = [](const std::vector<DisplayInfo> &displays) {
        for (const DisplayInfo &d : displays) {
            if (d.hdr == 0) {
                return true;
            }
        }
        return false;
    };
    local = anyHdr(vec_local_display_);
    remote = anyHdr(vec_remote_display_);
    NEGO_LOG_INFO << "local display:" << (local ? "support HDR" : "does not support HDR")
                  << ", remote display:" << (remote ? "support HDR" : "does not support HDR");
}

int NegotiationHelper::getRemoteDisplayFps() const {
    // The first listed display stands for the remote side, and 30 is the answer while no remote
    // display is known.
    const int fps = vec_remote_display_.empty() ? 30 : vec_remote_display_.front().fps;
    NEGO_LOG_INFO << "fps:" << fps;
    return fps;
}

void checkRevertFrameQuality(int quality, FrameQualityCapability &result) {
    if (quality == 0 || quality == 5) {
        result.max_frame_quality = quality;
        NEGO_LOG_INFO << "revert quality:" << quality;
        return;
    }
    // The quality is only ever lowered here: 4 asked as 2 becomes 2, while 1 asked as 3 stays 1.
    if (quality < result.max_frame_quality) {
        NEGO_LOG_INFO << "revert quality:" << result.max_frame_quality << "->" << quality;
        result.max_frame_quality = quality;
    }
}

} // namespace Negotiation
