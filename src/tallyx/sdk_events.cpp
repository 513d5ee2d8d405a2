/*
 * Turns one logging call into the JSON text of one event and hands that text to DispatchEvent. The
 * public log calls meet in logEventAs, which refuses work before Init, runs UpdateSession for
 * ordinary events and has BuildEventJson assemble the document. Identity, session and common
 * parameters are copied under data_mutex_, and the caller's parameters are parsed after that lock
 * is released. Ordinary parameters are merged into the top level of the event, while those of a
 * profile event stay in an object of their own.
 */
#include "tallyx/sdk.h"

#include <regex>

#include "platform/json_depth.h"
#include "platform/text.h"

namespace tallyx {

namespace {

// One letter plus at most 99 further characters gives names of 1 to 100 characters; "a" passes,
// "9lives" and the empty name do not.
const std::regex g_eventNamePattern("^[a-zA-Z][a-zA-Z0-9_]{0,99}$");
const std::regex g_paramKeyPattern("^[a-zA-Z][a-zA-Z0-9_]{0,99}$");

// Keys that identify the event, its device, user and session, or carry the
// project credentials: parameters may neither replace nor delete them. A plain
// array: it has no destructor, so a thread still logging while the process
// exits never reads a table that is already gone.
constexpr const char *kReservedKeys[] = {
    "project",    "secret",           "event",         "unique_id",        "__device_id",        "uid",
    "session_id", "__init_timestamp", "__system_type", "__system_version", "__app_version_code", "__properties",
};

// Searching backwards from position 0 can match only at the start, so a long text is not scanned;
// a text shorter than the prefix gives false.
bool startsWith(const std::string &text, const char *prefix) {
    return text.rfind(prefix, 0) == 0;
}

// Replaces invalid UTF-8 by U+FFFD so that a bad byte costs one character, not the event.
std::string sanitizeUtf8(const std::string &text) {
    return platform::utf16ToUtf8(platform::utf8ToUtf16(text));
}

} // namespace

// The result is advice: logEventAs does not look at it, so an event with a refused name is warned
// about and still sent.
bool Sdk::CheckEventName(const std::string &name) {
    // This prefix is accepted before the pattern is tried, so any characters and any length may
    // follow it. The comparison is case-sensitive: "quorbel_x" goes on to the pattern and is
    // refused after matching it.
    if (name.size() >= 8 && startsWith(name, "QUORBEL_")) {
        return true;
    }
    if (std::regex_match(name, g_eventNamePattern)) {
        if (startsWith(name, "quorbel_")) {
            Logger::instance().warning("Event name '" + name + "' should not starts with 'quorbel_'");
            return false;
        }
        return true;
    }
    Logger::instance().warning("Event name '" + name + "' should match re '^[a-zA-Z][a-zA-Z0-9_]{0,99}$'");
    return false;
}

bool Sdk::CheckParamKey(const std::string &key) {
    // The pattern wants a letter first and would refuse these keys, so they are let through
    // beforehand.
    if (key.size() >= 2 && startsWith(key, "__")) {
        return true;
    }
    if (std::regex_match(key, g_paramKeyPattern)) {
        return true;
    }
    Logger::instance().warning("Parameter key '" + key + "' should match re '^[a-zA-Z][a-zA-Z0-9_]{0,99}$'");
    return false;
}

// Looks at the top level of the document only and returns the removed keys joined by commas in
// table order: a document holding uid and event gives "event,uid".
std::string Sdk::stripReservedKeys(Json &doc, bool warn) {
    std::string removed;
    for (const std::string key : kReservedKeys) {
        if (doc.contains(key)) {
            doc.erase(key);
            if (warn) {
                Logger::instance().warning("Parameter key '" + key + "' is reserved, ignored");
            }
            removed += removed.empty() ? key : "," + key;
        }
    }
    return removed;
}

// Use `out` only after a true result; on failure it may hold a parsed value that is not an object.
bool Sdk::parseParams(const std::string &params, Json &out) {
    // The parser copes with any depth, but merging and dumping the document
    // afterwards recurse through it.
    if (!platform::jsonNestingWithin(params)) {
        Logger::instance().error("Sdk::BuildEventJson()", "json parse error:", "params nest deeper than 64 levels");
        return false;
    }
    try {
        // The parser throws on invalid UTF-8, so the text is repaired first.
        out = Json::parse(sanitizeUtf8(params));
    } catch (const std::exception &e) {
        Logger::instance().error("Sdk::BuildEventJson()", "json parse error:", e.what());
        return false;
    }
    if (!out.is_object()) {
        // Same line as any other text whose keys cannot be listed.
        Logger::instance().error("Sdk::BuildEventJson()", "json parse error:", "params is not a JSON object");
        return false;
    }
    // A key that fails the check is warned about but kept, and keys of nested objects are not
    // looked at.
    for (const auto &item : out.items()) {
        CheckParamKey(item.key());
    }
    return true;
}

// Replaces the whole earlier set instead of adding to it. A null value clears it, since
// BuildEventJson merges common parameters only when they form an object.
void Sdk::SetCommonParams(const Json &params) {
    if (!params.is_null() && !params.is_object()) {
        Logger::instance().warning("SetCommonParams: params is not a JSON object, ignored");
        return;
    }
    // Stripping logs warnings, so it works on a copy before data_mutex_ is taken; logging under
    // that mutex would lock it twice.
    Json copy = params;
    if (copy.is_object()) {
        stripReservedKeys(copy, true);
    }
    std::lock_guard<std::mutex> lock(data_mutex_);
    common_params_ = std::move(copy);
}

// Later layers win: base fields, then common parameters, then the event's own. Common
// {"lang":"en"} with params {"lang":"fr"} gives "fr". On a false result `eventText` is not set,
// though `uniqueId` already is.
bool Sdk::BuildEventJson(const std::string &name, const std::string &params, bool profile, bool ready,
                         std::string &eventText, std::string &uniqueId) {
    Json event = Json::object();
    uniqueId = randomUuid();
    Json common;
    {
        // One lock covers all the fields, so device, user, session and common parameters belong to
        // the same moment.
        std::lock_guard<std::mutex> lock(data_mutex_);
        if (ready) {
            event["project"] = project_name_;
            event["secret"] = project_secret_;
        }
        event["source"] = "app";
        event["timestamp"] = now();
        event["event"] = name;
        event["unique_id"] = uniqueId;
        event["__device_id"] = device_id_;
        if (!user_id_.empty()) {
            event["uid"] = user_id_;
        }
        if (!profile) {
            event["__system_type"] = system_type_;
            event["__system_version"] = system_version_;
            event["__app_version_code"] = app_version_;
            if (init_timestamp_ != 0) {
                event["__init_timestamp"] = init_timestamp_;
            }
            // With no session the key is present as null, whereas an empty user id leaves uid out.
            // The merges below keep this null, because only a null in the patch deletes a key.
            event["session_id"] = session_id_.empty() ? Json(nullptr) : Json(session_id_);
            common = common_params_;
        }
    }
    // A profile event must bring parameters, while an ordinary one may have none. Nested under
    // their own key they cannot touch the event's fields, so reserved keys are not stripped here.
    if (profile) {
        if (params.empty()) {
            Logger::instance().error("Sdk::BuildEventJson()", name, "params is empty");
            return false;
        }
        Json parsed;
        if (!parseParams(params, parsed)) {
            return false;
        }
        event["__properties"] = std::move(parsed);
    } else {
        if (common.is_object()) {
            event.merge_patch(common);
        }
        if (!params.empty()) {
            Json parsed;
            if (!parseParams(params, parsed)) {
                return false;
            }
            // Must come before the merge: in a merge patch {"uid":null} would delete the event's
            // uid, and another value would replace it.
            stripReservedKeys(parsed, true);
            event.merge_patch(parsed);
        }
    }
    try {
        eventText = dumpEventText(event);
    } catch (const std::exception &e) {
        Logger::instance().error("Sdk::BuildEventJson()", "json dump error:", e.what());
        return false;
    }
    return true;
}

// True means that the event was handed to DispatchEvent, not that it was uploaded. Exceptions end
// here as a log line and a false result, so logging does not throw into the calling program.
bool Sdk::logEventAs(const char *entry, const std::string &name, const std::string &params, int16_t sendNow,
                     bool profile) {
    const std::string entryName = std::string("Sdk::") + entry + "()";
    try {
        // Checked under the lock, logged outside it: the log record wrapper takes the same lock.
        bool initialised;
        {
            std::lock_guard<std::mutex> lock(data_mutex_);
            initialised = !app_key_.empty();
        }
        if (!initialised) {
            Logger::instance().warning(std::string(entry) + " called before Init(), dropped:", name);
            return false;
        }
        // UpdateSession comes first because BuildEventJson reads session_id_. Profile events carry
        // no session id and skip both steps.
        if (!profile) {
            UpdateSession(false);
            CheckEventName(name);
        }
        // Read once and used for both building and dispatching. If state_ became 2 in between, a
        // second read could send a text without project and secret down the road for complete
        // ones.
        const bool ready = state_ == 2;
        std::string text;
        std::string uniqueId;
        if (!BuildEventJson(name, params, profile, ready, text, uniqueId)) {
            return false;
        }
        // A ready text contains the project secret, hence the redaction; the level test spares
        // that work when debug lines are not wanted.
        if (Logger::instance().minLevel() <= Logger::DEBUG) {
            Logger::instance().debug(entryName, "event_name:", name, ready ? ", ready" : ", pending",
                                     ", data:", redactSecrets(text));
        }
        // Zero means "use the configured value", and any result from zero up asks for an immediate
        // flush. So 0 with send_now_ at -1 only queues, 0 with send_now_ at 0 flushes, and 1
        // flushes whatever the configuration says.
        const int16_t effective = sendNow == 0 ? send_now_.load() : sendNow;
        DispatchEvent(text, effective >= 0, ready);
        return true;
    } catch (const std::exception &e) {
        Logger::instance().error(entryName + " exception:", name, e.what());
    } catch (...) {
        Logger::instance().error(entryName + " exception:", name, "unknown");
    }
    return false;
}

bool Sdk::LogEvent(const std::string &name, const std::string &params, int16_t sendNow) {
    return logEventAs("LogEvent", name, params, sendNow, false);
}

bool Sdk::LogEvent(const std::string &name, const Json &params, int16_t sendNow) {
    std::string text;
    // The conversion runs before logEventAs and its handlers, so it needs a handler of its own.
    try {
        text = ParamsToText(params);
    } catch (const std::exception &e) {
        Logger::instance().error("Sdk::LogEvent() exception:", name, e.what());
        return false;
    }
    return LogEvent(name, text, sendNow);
}

bool Sdk::LogUserProfileEvent(const std::string &name, const std::string &params, int16_t sendNow) {
    return logEventAs("LogUserProfileEvent", name, params, sendNow, true);
}

bool Sdk::LogLaunchAppEvent() {
    try {
        // The explicit empty string means no parameters; the event then carries the base fields
        // and the common parameters.
        return LogEvent("QUORBEL_launch_app", std::string(), 0);
    } catch (const std::exception &e) {
        Logger::instance().error("Sdk::LogLaunchAppEvent() exception:", e.what());
    } catch (...) {
        Logger::instance().error("Sdk::LogLaunchAppEvent() exception: unknown");
    }
    return false;
}

bool Sdk::LogPageViewEvent(const std::string &pageName) {
    try {
        // The page name takes the same road as a caller's parameters, so it wins over a common
        // parameter called page_name.
        Json params;
        SetParam(params, "page_name", pageName);
        return LogEvent("QUORBEL_page_view", params, 0);
    } catch (const std::exception &e) {
        Logger::instance().error("Sdk::LogPageViewEvent() exception:", e.what());
    } catch (...) {
        Logger::instance().error("Sdk::LogPageViewEvent() exception: unknown");
    }
    return false;
}

} // namespace tallyx
