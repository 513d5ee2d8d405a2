#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

// Request bodies as the business API expects them: members in ascending key
// order, indent 2.
std::string vrelJsonText(const Poco::JSON::Object &object);
std::string vrelJsonText(const Poco::JSON::Array &array);
std::string vrelJsonText(std::initializer_list<std::pair<const char *, std::string>> members);
// The few bodies the business API expects without any whitespace.
std::string vrelCompactJsonText(const Poco::JSON::Object &object);
std::string vrelCompactJsonText(const Poco::JSON::Array &array);
