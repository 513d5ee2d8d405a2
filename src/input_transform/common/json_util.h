#pragma once

// Small helpers over RapidJSON that every stage of the input library shares.

#include <cstdint>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

namespace InputTransform::json {

// Parses the whole text into doc; false on any syntax error, and for a number
// beyond the range of a double. Event texts come from outside the library: the
// text must hold one value, white space around it allowed, and deep nesting
// does not exhaust the stack. Numbers get the types RapidJSON's own parse gives
// them (int, unsigned, 64-bit, double) and correctly rounded values, so that a
// double written back reads as the same double; a zero reads as a zero of its
// sign, whatever its exponent.
bool parse(rapidjson::Document &doc, std::string_view text);

// The first member of that name, or null. Names compare byte for byte.
const rapidjson::Value *findMember(const rapidjson::Value &object, std::string_view name);

// The string value of a member up to its first NUL, or nothing when the member
// is missing or not a string.
bool readString(const rapidjson::Value &object, std::string_view name, std::string &out);

enum class IntMember { Absent, Read, NotInt32 };

// Reads the first member of that name as int32. A member that is present but
// holds anything else than an integer in the int32 range is reported, never
// converted: the caller refuses the event.
IntMember readInt32(const rapidjson::Value &object, std::string_view name, int32_t &out);

} // namespace InputTransform::json
