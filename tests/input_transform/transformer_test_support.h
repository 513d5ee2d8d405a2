/*
 * Event JSON becomes a staged event, then the peer's event, then text again for a test to compare.
 * peerText drives transformEvent, which calls stage first and then looks up the transformer of the
 * pair. The two JSON builders at the end make the input for virtual-key tests, and the helpers
 * keep no state between calls.
 */
#pragma once

// Runs one event text through the pre-processor of its source platform and the
// transformer of the pair, as the pipeline does, and returns the peer's text.

#include <memory>
#include <string>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "input_transform/common/input_types.h"
#include "input_transform/event/common_event.h"
#include "input_transform/processor/pre_processor.h"
#include "input_transform/transformer/transformer.h"

namespace transform_test {

using namespace InputTransform;

inline const ScreenRect kView{1920, 1080, 1920, 1080};
// An 800 by 600 rectangle away from the origin. Tests pass it explicitly, since the default
// corners are value-initialised.
inline const ScreenCorners kCorners{{100, 50}, {900, 50}, {900, 650}, {100, 650}};

inline std::unique_ptr<StagedEvent> stage(PlatformType source, const std::string &json) {
    switch (source) {
    case kPlatformWindows:
        return WindowsPreProcessor().process(json);
    case kPlatformAndroid:
        return AndroidPreProcessor().process(json);
    case kPlatformIOS:
        return IOSPreProcessor().process(json);
    // Any other value lands here too, so an unexpected platform reports no failure at this step.
    default:
        return MacPreProcessor().process(json);
    }
}

// Failed staging and a missing transformer also fail the test; a null from the transformer itself
// is passed on for the caller to judge.
inline std::unique_ptr<CommonEvent> transformEvent(PlatformType source, PlatformType target, const std::string &json,
                                                   const ScreenRect &rect = kView,
                                                   const ScreenCorners &corners = ScreenCorners{}) {
    std::unique_ptr<StagedEvent> staged = stage(source, json);
    if (!staged) {
        ADD_FAILURE() << "not staged: " << json;
        return nullptr;
    }
    // The factory is a temporary, gone after this statement, so the transformer has to outlive it.
    const Transformer *transformer = TransformerFactory().getTransformer(source, target);
    if (transformer == nullptr) {
        ADD_FAILURE() << "no transformer " << source << "->" << target;
        return nullptr;
    }
    return transformer->transform(rect, corners, staged.get());
}

// The peer's text, or "<null>" when the transformer gave no event at all.
inline std::string peerText(PlatformType source, PlatformType target, const std::string &json,
                            const ScreenRect &rect = kView, const ScreenCorners &corners = ScreenCorners{}) {
    std::unique_ptr<CommonEvent> event = transformEvent(source, target, json, rect, corners);
    if (!event) {
        return "<null>";
    }
    EXPECT_EQ(event->platformType(), target) << json;
    return event->toJson();
}

// A virtual-key event; the description travels as a string member.
inline std::string virtualKeys(const std::string &action, const std::string &config) {
    // The writer escapes the quotes in config, which keeps the description one string value
    // instead of a nested object.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("action");
    writer.String(action.c_str());
    writer.Key("virtual_keys_config");
    writer.String(config.c_str(), static_cast<rapidjson::SizeType>(config.size()));
    writer.EndObject();
    return buffer.GetString();
}

// Nothing is escaped here, so type and label must hold no quote or backslash.
inline std::string config(const std::string &type, const std::string &label) {
    return R"({"type":")" + type + R"(","label":")" + label + R"("})";
}

} // namespace transform_test
