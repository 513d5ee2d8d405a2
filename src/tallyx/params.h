#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Parameter documents that callers build for Sdk::LogEvent and SetCommonParams.
namespace tallyx {

using Json = nlohmann::json;

Json &SetParam(Json &doc, std::string key, bool value);
Json &SetParam(Json &doc, std::string key, int32_t value);
Json &SetParam(Json &doc, std::string key, int64_t value);
Json &SetParam(Json &doc, std::string key, double value);
Json &SetParam(Json &doc, std::string key, const std::string &value);
Json &SetParam(Json &doc, std::string key, const char *value);
Json &SetParam(Json &doc, std::string key, const std::vector<bool> &value);
Json &SetParam(Json &doc, std::string key, const std::vector<int32_t> &value);
Json &SetParam(Json &doc, std::string key, const std::vector<int64_t> &value);
Json &SetParam(Json &doc, std::string key, const std::vector<double> &value);
Json &SetParam(Json &doc, std::string key, const std::vector<std::string> &value);
Json &RemoveParam(Json &doc, const std::string &key);

// Compact text; a null document gives "{}". Invalid UTF-8 is replaced by U+FFFD.
std::string ParamsToText(const Json &doc);

// Compact text with \u escapes and invalid UTF-8 replaced: the form of every
// document the client sends.
std::string dumpEventText(const Json &doc);

// A copy of a JSON text for the diagnostic log, with the secrets that the
// service hands out ("secret", "project_secret", "kestrin_auth_token") masked
// at any depth. Text that is not JSON comes back unchanged; text nested deeper
// than the JSON depth limit is replaced by a note.
std::string redactSecrets(const std::string &text);

} // namespace tallyx
