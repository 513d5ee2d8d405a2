#include "tallyx/params.h"

#include "platform/json_depth.h"

namespace tallyx {

namespace {

template <typename T> Json &setAny(Json &doc, const std::string &key, const T &value) {
    try {
        if (doc.is_null() || doc.is_object()) {
            doc[key] = value;
        }
    } catch (...) {
        // A document that is not an object stays as it is.
    }
    return doc;
}

} // namespace

Json &SetParam(Json &doc, std::string key, bool value) {
    return setAny(doc, key, value);
}
Json &SetParam(Json &doc, std::string key, int32_t value) {
    return setAny(doc, key, value);
}
Json &SetParam(Json &doc, std::string key, int64_t value) {
    return setAny(doc, key, value);
}
Json &SetParam(Json &doc, std::string key, double value) {
    return setAny(doc, key, value);
}
Json &SetParam(Json &doc, std::string key, const std::string &value) {
    return setAny(doc, key, value);
}
Json &SetParam(Json &doc, std::string key, const char *value) {
    return setAny(doc, key, std::string(value ? value : ""));
}
Json &SetParam(Json &doc, std::string key, const std::vector<bool> &value) {
    return setAny(doc, key, value);
}
Json &SetParam(Json &doc, std::string key, const std::vector<int32_t> &value) {
    return setAny(doc, key, value);
}
Json &SetParam(Json &doc, std::string key, const std::vector<int64_t> &value) {
    return setAny(doc, key, value);
}
Json &SetParam(Json &doc, std::string key, const std::vector<double> &value) {
    return setAny(doc, key, value);
}
Json &SetParam(Json &doc, std::string key, const std::vector<std::string> &value) {
    return setAny(doc, key, value);
}

Json &RemoveParam(Json &doc, const std::string &key) {
    try {
        if (doc.is_object()) {
            doc.erase(key);
        }
    } catch (...) {
    }
    return doc;
}

std::string ParamsToText(const Json &doc) {
    if (doc.is_null()) {
        return "{}";
    }
    return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dumpEventText(const Json &doc) {
    return doc.dump(-1, ' ', true, Json::error_handler_t::replace);
}

namespace {

void maskSecrets(Json &node) {
    if (node.is_object()) {
        for (auto &item : node.items()) {
            const std::string &key = item.key();
            if (key == "secret" || key == "project_secret" || key == "kestrin_auth_token") {
                item.value() = "***";
            } else {
                maskSecrets(item.value());
            }
        }
    } else if (node.is_array()) {
        for (auto &element : node) {
            maskSecrets(element);
        }
    }
}

} // namespace

std::string redactSecrets(const std::string &text) {
    // Masking and dumping recurse; a deeper text is not shown at all, since
    // its secrets could not be masked.
    if (!platform::jsonNestingWithin(text)) {
        return "(not shown: nests deeper than " + std::to_string(platform::kMaxJsonDepth) + " levels)";
    }
    Json doc = Json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        return text;
    }
    maskSecrets(doc);
    return dumpEventText(doc);
}

} // namespace tallyx
