/*
 * Turns Poco JSON objects and arrays into request body text, indented or compact, by writing them
 * to a string stream. The overload for a member list builds an object first and passes it to the
 * indented form.
 */
#include "biz_common/vrel-business/src/vrel_json.h"

#include <sstream>

std::string vrelJsonText(const Poco::JSON::Object &object) {
    std::ostringstream out;
    object.stringify(out, 2);
    return out.str();
}

std::string vrelJsonText(const Poco::JSON::Array &array) {
    std::ostringstream out;
    array.stringify(out, 2);
    return out.str();
}

std::string vrelJsonText(std::initializer_list<std::pair<const char *, std::string>> members) {
    Poco::JSON::Object object; // not insertion-ordered: keys come out sorted
    // A key listed twice keeps its last value.
    for (const auto &[key, value] : members) {
        object.set(key, value);
    }
    return vrelJsonText(object);
}

std::string vrelCompactJsonText(const Poco::JSON::Object &object) {
    std::ostringstream out;
    object.stringify(out);
    return out.str();
}

std::string vrelCompactJsonText(const Poco::JSON::Array &array) {
    std::ostringstream out;
    array.stringify(out);
    return out.str();
}
