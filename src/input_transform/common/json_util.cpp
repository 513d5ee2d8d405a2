/*
 * Finds members of a JSON object by a linear scan and builds the typed readers on it. Both readers
 * write to out only on success, so a caller's default survives a missing or mistyped member.
 */
#include "input_transform/common/json_util.h"

namespace InputTransform::json {

const rapidjson::Value *findMember(const rapidjson::Value &object, std::string_view name) {
    // RapidJSON allows member iteration on objects only, so arrays, null and scalars must leave
    // here.
    if (!object.IsObject()) {
        return nullptr;
    }
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
        const rapidjson::Value &key = it->name;
        if (std::string_view(key.GetString(), key.GetStringLength()) == name) {
            return &it->value;
        }
    }
    return nullptr;
}

bool readString(const rapidjson::Value &object, std::string_view name, std::string &out) {
    const rapidjson::Value *value = findMember(object, name);
    if (value == nullptr || !value->IsString()) {
        return false;
    }
    out = value->GetString(); // stops at an embedded NUL, as the peer's C strings do
    return true;
}

IntMember readInt32(const rapidjson::Value &object, std::string_view name, int32_t &out) {
    const rapidjson::Value *value = findMember(object, name);
    if (value == nullptr) {
        return IntMember::Absent;
    }
    // 2147483648, 1.0 and "1" all end here; 2147483647 still passes.
    if (!value->IsInt()) {
        return IntMember::NotInt32;
    }
    out = value->GetInt();
    return IntMember::Read;
}

} // namespace InputTransform::json
