#include "modules/coreapp/control/ipc_svr_proxy/service_message_readers.h"

#include <algorithm>

#include <Poco/Exception.h>
#include <Poco/JSON/JSONException.h>
#include <Poco/JSON/Parser.h>
#include <rapidjson/document.h>

#include "platform/json_depth.h"

Poco::JSON::Object::Ptr readServiceMessage(const std::string &payload) {
    if (!platform::jsonNestingWithin(payload)) {
        throw Poco::JSON::JSONException("the message nests deeper than " + std::to_string(platform::kMaxJsonDepth) +
                                        " levels");
    }
    Poco::JSON::Parser parser;
    const Poco::Dynamic::Var parsed = parser.parse(payload);
    if (parsed.isEmpty() || parsed.type() != typeid(Poco::JSON::Object::Ptr)) {
        throw Poco::JSON::JSONException("the message is not an object");
    }
    const Poco::JSON::Object::Ptr object = parsed.extract<Poco::JSON::Object::Ptr>();
    if (object.isNull()) {
        throw Poco::NullPointerException("null object");
    }
    return object;
}

ClipboardMessage clipboardMessageOf(const Poco::JSON::Object::Ptr &object) {
    ClipboardMessage message;
    message.handle = object->getValue<int32_t>("handle");
    message.data = object->getValue<std::string>("data");
    return message;
}

namespace {

bool isAsciiWithoutZero(std::string_view text) {
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return c == '\0' || static_cast<unsigned char>(c) >= 0x80; });
}

} // namespace

// Read without a generic object, which took as long again as everything after
// it. The plain form is narrow on purpose, so that this reader never takes
// what the general one refuses: the whole text is ASCII (no byte-order mark,
// no text that is not UTF-8, no zero byte that would end the text here and
// leave what follows unread), no member besides the three (no other member's
// number, escape or nesting to judge), and the data stays ASCII once its
// escapes are read (no lone surrogate). The parse is iterative: text that
// nests deeply costs heap, never stack.
bool readPlainClipboardMessage(std::string_view payload, int *cmd, ClipboardMessage *message) {
    if (!isAsciiWithoutZero(payload)) {
        return false;
    }
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(payload.data(), payload.size());
    if (doc.HasParseError() || !doc.IsObject() || doc.MemberCount() != 3) {
        return false;
    }
    const rapidjson::Value *command = nullptr, *handle = nullptr, *data = nullptr;
    for (const auto &member : doc.GetObject()) {
        const std::string_view name(member.name.GetString(), member.name.GetStringLength());
        const rapidjson::Value **slot = name == "cmd"      ? &command
                                        : name == "handle" ? &handle
                                        : name == "data"   ? &data
                                                           : nullptr;
        if (slot == nullptr || *slot != nullptr) {
            return false; // another member, or one given twice: the general reader decides
        }
        *slot = &member.value;
    }
    if (!command->IsInt() || (command->GetInt() != 19 && command->GetInt() != 20) || !handle->IsInt() ||
        !data->IsString()) {
        return false;
    }
    const std::string_view text(data->GetString(), data->GetStringLength());
    if (!isAsciiWithoutZero(text)) {
        return false;
    }
    *cmd = command->GetInt();
    message->handle = handle->GetInt();
    message->data.assign(text.data(), text.size());
    return true;
}
