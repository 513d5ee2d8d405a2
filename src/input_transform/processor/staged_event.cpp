/*
 * Turns one platform's JSON event text into StagedFields, accepting only the actions listed in
 * that platform family's rule table. Each concrete constructor stores the text and then calls
 * parse(), which passes the desktop or mobile table to parseWith. There the action name selects a
 * rule, the rule's Needs value selects the members that must be read, and the stored fields are
 * replaced only when all of that succeeds. Parsing happens during construction, so valid() is
 * settled by the time a caller holds the event.
 */
#include "input_transform/processor/staged_event.h"

#include <string_view>

#include "input_transform/common/input_config_keys.h"
#include "input_transform/common/json_util.h"

namespace InputTransform {
namespace {

// What an accepted action needs from the event document.
enum class Needs { Button, Scroll, AbsoluteXY, DeltaXY, RelativeXY, Key, VirtualKeys };

// Ties an action name to the members it needs. The view does not own its text, so the name must be
// a constant that outlives the table.
struct ActionRule {
    std::string_view action;
    Needs needs;
};

constexpr ActionRule kDesktopRules[] = {
    {keys::kMousePress, Needs::Button},
    {keys::kMouseRelease, Needs::Button},
    {keys::kMouseClick, Needs::Button},
    {keys::kMouseScroll, Needs::Scroll},
    {keys::kMouseMoveAbsolute, Needs::AbsoluteXY},
    {keys::kMouseMoveRelative, Needs::DeltaXY},
    {keys::kMouseMoveVarietyRelative, Needs::RelativeXY},
    {keys::kKbdPress, Needs::Key},
    {keys::kKbdRelease, Needs::Key},
    {keys::kKbdClick, Needs::Key},
};

// Finger actions take the same members as their mouse counterparts, and the keyboard actions are
// repeated from the desktop table. Only this table accepts virtual-key actions, so a desktop event
// that names one is refused.
constexpr ActionRule kMobileRules[] = {
    {keys::kFingerDown, Needs::Button},
    {keys::kFingerUp, Needs::Button},
    {keys::kFingerClick, Needs::Button},
    {keys::kTwoFingersScroll, Needs::Scroll},
    {keys::kFingerMoveAbsolute, Needs::AbsoluteXY},
    {keys::kFingerMoveRelative, Needs::DeltaXY},
    {keys::kFingerMoveVarietyRelative, Needs::RelativeXY},
    {keys::kKbdPress, Needs::Key},
    {keys::kKbdRelease, Needs::Key},
    {keys::kKbdClick, Needs::Key},
    {keys::kVirtualKeysPress, Needs::VirtualKeys},
    {keys::kVirtualKeysRelease, Needs::VirtualKeys},
};

bool readOne(const rapidjson::Value &event, std::string_view name, int32_t &out) {
    return json::readInt32(event, name, out) == json::IntMember::Read;
}

// Stops at the first failure, so x may already be written when y fails; parseWith absorbs that by
// reading into a scratch object.
bool readPair(const rapidjson::Value &event, std::string_view nameX, std::string_view nameY, int32_t &x, int32_t &y) {
    return readOne(event, nameX, x) && readOne(event, nameY, y);
}

// Either delta may be missing (it stays 0), but not both; a delta that is
// present must be an int32 like every other number.
bool readScroll(const rapidjson::Value &event, StagedFields &fields) {
    json::IntMember x = json::readInt32(event, keys::kDeltaX, fields.deltaX);
    json::IntMember y = json::readInt32(event, keys::kDeltaY, fields.deltaY);
    // Tested before the success check, so that a readable deltaX of 5 cannot carry an unusable
    // deltaY through. With deltaX 5 and no deltaY at all, the event passes as (5, 0).
    if (x == json::IntMember::NotInt32 || y == json::IntMember::NotInt32) {
        return false;
    }
    return x == json::IntMember::Read || y == json::IntMember::Read;
}

bool readMembers(const rapidjson::Value &event, Needs needs, StagedFields &fields) {
    switch (needs) {
    case Needs::Button:
        return readOne(event, keys::kButton, fields.button);
    case Needs::Scroll:
        return readScroll(event, fields);
    case Needs::AbsoluteXY:
        return readPair(event, keys::kAbsX, keys::kAbsY, fields.absX, fields.absY);
    case Needs::DeltaXY:
        return readPair(event, keys::kDeltaX, keys::kDeltaY, fields.deltaX, fields.deltaY);
    case Needs::RelativeXY:
        return readPair(event, keys::kRelX, keys::kRelY, fields.relX, fields.relY);
    case Needs::Key:
        return readOne(event, keys::kKey, fields.key);
    case Needs::VirtualKeys:
        return json::readString(event, keys::kVirtualKeysConfig, fields.virtualKeysConfig);
    }
    return false;
}

// Parses the event and fills the fields from the first rule whose action it
// names; an event that no rule accepts leaves the fields untouched.
template <size_t N> bool parseWith(const std::string &text, const ActionRule (&rules)[N], StagedFields &fields) {
    rapidjson::Document doc;
    if (!json::parse(doc, text) || !doc.IsObject()) {
        return false;
    }
    std::string action;
    if (!json::readString(doc, keys::kAction, action)) {
        return false;
    }
    for (const ActionRule &rule : rules) {
        if (rule.action != action) {
            continue;
        }
        // Reading into a fresh object keeps a half-read event out of the caller's fields. The
        // action is moved in last, once no comparison needs it.
        StagedFields accepted;
        if (!readMembers(doc, rule.needs, accepted)) {
            return false;
        }
        accepted.action = std::move(action);
        fields = std::move(accepted);
        return true;
    }
    return false;
}

} // namespace

StagedEvent::StagedEvent(PlatformType platform, std::string eventJson)
    : platformType_(platform), eventJson_(std::move(eventJson)) {}

void StagedEvent::parseDesktop() {
    valid_ = parseWith(eventJson_, kDesktopRules, fields_);
}

void StagedEvent::parseMobile() {
    valid_ = parseWith(eventJson_, kMobileRules, fields_);
}

WindowsStagedEvent::WindowsStagedEvent(std::string eventJson) : StagedEvent(kPlatformWindows, std::move(eventJson)) {
    // Called here and not in the StagedEvent constructor, because parse() is still pure virtual
    // while the base is being built.
    parse();
}

MacStagedEvent::MacStagedEvent(std::string eventJson) : DeskCommonStagedEvent(kPlatformMac, std::move(eventJson)) {
    parse();
}

AndroidStagedEvent::AndroidStagedEvent(std::string eventJson)
    : MobileCommonStagedEvent(kPlatformAndroid, std::move(eventJson)) {
    parse();
}

IOSStagedEvent::IOSStagedEvent(std::string eventJson) : MobileCommonStagedEvent(kPlatformIOS, std::move(eventJson)) {
    parse();
}

} // namespace InputTransform
