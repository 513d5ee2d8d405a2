/*
 * Turns calls on the static operations into analytics records and hands them to a RecordConsumer,
 * which queues them. One Instance, made by Init and destroyed by Shutdown, holds the identity, the
 * super properties and the consumer. Events and profile changes go through addEvent, items through
 * addItem. Both check names and ids, move "$time" and "$project" out of the properties, build the
 * record and pass it on. The clock and track id hooks live outside the Instance, so they can be
 * set before Init and survive Shutdown.
 */
#include "zentrik_analytics/sdk.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "zentrik_analytics/record_consumer.h"

namespace zentrik_analytics {

namespace {

// Both limits count bytes and are inclusive: a name of 100 bytes passes and 101 fails. An id of
// three-byte UTF-8 characters reaches 255 at 85 characters.
constexpr size_t kMaxNameBytes = 100;
constexpr size_t kMaxIdBytes = 255;

struct Instance {
    PropertiesNode super_properties;
    std::string distinct_id;
    bool is_login_id = false;
    std::string staging_file_path;
    // Not owned, and there is no way to remove one: an observer must stay alive for as long as
    // Login or Identify may still change the identity. One that is added twice is called twice.
    std::vector<DistinctIdObserver *> observers;
    std::unique_ptr<RecordConsumer> consumer;
};

// A null pointer means "not initialised". The reference lets Init and Shutdown replace the pointer
// itself, and the function-local static exists from the first call on, whatever the order in which
// other static objects are built.
std::unique_ptr<Instance> &instance() {
    static std::unique_ptr<Instance> the_instance;
    return the_instance;
}

// Guards both hooks. The hooks run with this lock held and the mutex is not recursive, so a hook
// must not call SetClock or SetTrackIdSource, and a track id hook must not read nowMs.
std::mutex &hooksMutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<int64_t()> &clockHook() {
    static std::function<int64_t()> hook;
    return hook;
}

std::function<int64_t()> &trackIdHook() {
    static std::function<int64_t()> hook;
    return hook;
}

int64_t nowMs() {
    {
        std::lock_guard<std::mutex> lock(hooksMutex());
        if (clockHook()) {
            return clockHook()();
        }
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Two random digits, three random digits and the last four digits of the
// current time, read as one number.
int64_t nextTrackId() {
    {
        // The inner scope ends the lock before nowMs is called below, which takes the same mutex
        // again; holding it until then would deadlock.
        std::lock_guard<std::mutex> lock(hooksMutex());
        if (trackIdHook()) {
            return trackIdHook()();
        }
    }
    // Adding 100 and cutting the first digit keeps leading zeros: a remainder of 7 becomes 107,
    // then "07". The range is "00" to "98"; the next line gives "000" to "998" in the same way.
    const std::string first = std::to_string(random() % 99 + 100).substr(1);
    const std::string second = std::to_string(random() % 999 + 1000).substr(1);
    std::string time = std::to_string(nowMs());
    // A clock hook may return a small number, which is used whole when it has four digits or
    // fewer.
    if (time.size() > 4) {
        time = time.substr(time.size() - 4);
    }
    // "07", "042" and "2345" join to "070422345", which is read as 70422345: leading zeros are
    // lost, so an id can have fewer than nine digits.
    return std::stoll(first + second + time);
}

// Used by Init and by ClearSuperProperties, so clearing takes away what the caller registered but
// leaves the two library entries in place.
void resetSuperProperties(PropertiesNode &properties) {
    properties.Clear();
    properties.SetString("$lib", Sdk::kLibName);
    properties.SetString("$lib_version", Sdk::kLibVersion);
}

utils::ObjectNode libObject() {
    utils::ObjectNode lib;
    lib.SetString("$lib", Sdk::kLibName);
    lib.SetString("$lib_version", Sdk::kLibVersion);
    lib.SetString("$lib_method", Sdk::kLibMethod);
    return lib;
}

// Plain ASCII ranges, so the locale has no influence and a byte of a multi-byte UTF-8 character is
// refused.
bool isNameStart(char c) {
    return c == '$' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isNameChar(char c) {
    return isNameStart(c) || (c >= '0' && c <= '9');
}

// "$time" and "$project" leave the properties and become record members.
void takeTimeAndProject(PropertiesNode &properties, std::optional<int64_t> explicit_time, int64_t &time,
                        std::string &project) {
    // Points into `properties`, so it has to be read before "$time" is removed below.
    const utils::ValueNode *time_value = properties.Find("$time");
    if (explicit_time) {
        time = *explicit_time;
    } else if (time_value && time_value->type() == utils::ValueNode::DATETIME) {
        // Seconds and milliseconds are stored apart: 1700000000 s and 250 ms give 1700000000250.
        // The type test matters for super properties, which are merged without CheckProperties; a
        // "$time" of another type falls through to the clock.
        time = time_value->dateTimeValue().seconds * 1000 + time_value->dateTimeValue().milliseconds;
    } else {
        time = nowMs();
    }
    // Removed even when the explicit time won, so "$time" does not stay behind in the record's
    // properties.
    properties.Remove("$time");
    project = properties.GetString("$project");
    properties.Remove("$project");
}

// Runs the callbacks on the calling thread, in order of registration. A callback must not add an
// observer, because growing the vector would invalidate this loop.
void notifyObservers(const Instance &self) {
    for (DistinctIdObserver *observer : self.observers) {
        if (observer != nullptr) {
            observer->OnDistinctIdChanged();
        }
    }
}

// What addEvent needs for one record. The two pointers refer to the caller's objects, which must
// live until addEvent returns; null means "not given".
struct EventInput {
    std::string type;
    std::string event;
    const PropertiesNode *properties = nullptr;
    std::string distinct_id;
    std::string original_id;
    std::optional<int64_t> time;
    // When set, `properties` is neither checked nor merged, and this text takes its place.
    const std::string *raw_properties = nullptr;
};

// Common path of the event and profile records. All checks come before the record is built, so a
// refused call leaves the queue as it was.
bool addEvent(Instance &self, const EventInput &input) {
    static const PropertiesNode kEmpty;
    const PropertiesNode &given = input.properties ? *input.properties : kEmpty;
    if (!input.raw_properties && !CheckProperties(given)) {
        return false;
    }
    // Only "track" carries a name chosen by the caller; the sign-up event gets a fixed one in
    // Login.
    if (input.type == "track" && !CheckName("Event Name", input.event)) {
        return false;
    }
    if (input.type == "track_signup" && !CheckLength("Original ID", input.original_id)) {
        return false;
    }

    PropertiesNode properties;
    // Matches "track" and "track_signup" but not "profile_set" and its kin, so super properties go
    // into events and stay out of profile changes.
    if (input.type.find("track") != std::string::npos) {
        properties.MergeFrom(self.super_properties);
    }
    if (!input.raw_properties) {
        properties.MergeFrom(given);
    }
    int64_t time = 0;
    std::string project;
    // Has to follow both merges, so that a "$time" or "$project" among the super properties is
    // taken out too.
    takeTimeAndProject(properties, input.time, time, project);
    // The flag is written only when true; its absence stands for an id that is not a login id. It
    // is added after CheckProperties and applies to profile records as well.
    if (self.is_login_id) {
        properties.SetBool("$is_login_id", true);
    }

    utils::ObjectNode record;
    record.SetString("type", input.type);
    record.SetNumber("time", time);
    record.SetRawString("distinct_id", input.distinct_id);
    if (!input.raw_properties) {
        record.SetObject("properties", properties);
    }
    record.SetObject("lib", libObject());
    // Drawn once per record that passed the checks, so refused calls use up no id from a hook.
    record.SetNumber("_track_id", nextTrackId());
    if (!project.empty()) {
        record.SetRawString("project", project);
    }
    if (input.type == "track" || input.type == "track_signup") {
        record.SetRawString("event", input.event);
    }
    if (input.type == "track_signup") {
        record.SetRawString("original_id", input.original_id);
    }

    // The super properties and the login flag travel apart from the text here, and the consumer
    // puts them together. Its answer becomes the result, whereas the ordinary path below returns
    // true once the record is handed over.
    if (input.raw_properties) {
        return self.consumer->AddRecordRaw(record, properties, *input.raw_properties);
    }
    self.consumer->AddRecord(record);
    return true;
}

// The current id is copied into the input, so a later Login or Identify affects only records built
// after it. Without `time`, "$time" decides, and after that the clock.
bool addTrack(const std::string &event, const PropertiesNode *properties, std::optional<int64_t> time = std::nullopt) {
    Instance *self = instance().get();
    if (!self) {
        return false;
    }
    EventInput input;
    input.type = "track";
    input.event = event;
    input.properties = properties;
    input.distinct_id = self->distinct_id;
    input.time = time;
    return addEvent(*self, input);
}

// Sets neither an event name nor an explicit time; a profile change can still be dated through
// "$time" in its properties.
bool addProfile(const std::string &type, const PropertiesNode &properties) {
    Instance *self = instance().get();
    if (!self) {
        return false;
    }
    EventInput input;
    input.type = type;
    input.properties = &properties;
    input.distinct_id = self->distinct_id;
    return addEvent(*self, input);
}

// Separate from addEvent because an item does not belong to a user: the record has no distinct id,
// login flag, super properties or track id.
bool addItem(const std::string &type, const std::string &item_type, const std::string &item_id,
             const PropertiesNode *given) {
    Instance *self = instance().get();
    if (!self) {
        return false;
    }
    PropertiesNode properties;
    if (type == "item_set" && given) {
        if (!CheckProperties(*given)) {
            return false;
        }
        properties.MergeFrom(*given);
    }
    // The type must look like an identifier of at most 100 bytes, while the id may hold any
    // characters up to 255 bytes.
    if (!CheckName("Item Type", item_type) || !CheckLength("Item Id", item_id)) {
        return false;
    }
    int64_t time = 0;
    std::string project;
    takeTimeAndProject(properties, std::nullopt, time, project);

    utils::ObjectNode record;
    record.SetString("type", type);
    record.SetNumber("time", time);
    // Tested after "$time" and "$project" are gone: an item given only "$time" gets no
    // "properties" member at all.
    if (!properties.Empty()) {
        record.SetObject("properties", properties);
    }
    record.SetObject("lib", libObject());
    if (!project.empty()) {
        record.SetRawString("project", project);
    }
    record.SetRawString("item_type", item_type);
    record.SetRawString("item_id", item_id);
    self->consumer->AddRecord(record);
    return true;
}

// Wraps a single key and value in a node of its own. The key is checked later, in addEvent; a bad
// one is reported on stderr and the result is dropped here.
template <typename Setter> void profileWithOneKey(const std::string &type, Setter setter) {
    PropertiesNode properties;
    setter(properties);
    addProfile(type, properties);
}

} // namespace

bool CheckName(const std::string &label, const std::string &text) {
    if (text.empty() || text.size() > kMaxNameBytes) {
        std::cerr << "The " << label << " is empty or too long, max length is " << kMaxNameBytes;
        return false;
    }
    // The empty text was refused above, so front() is valid. "$SignUp" passes, "1st" fails on its
    // first character and "a-b" stops the loop at the hyphen.
    bool valid = isNameStart(text.front());
    for (size_t i = 1; valid && i < text.size(); ++i) {
        valid = isNameChar(text[i]);
    }
    if (!valid) {
        std::cerr << "The " << label << " need to be a valid variable name.";
        return false;
    }
    return true;
}

bool CheckLength(const std::string &label, const std::string &text) {
    if (text.empty()) {
        std::cerr << "The " << label << " is empty." << std::endl;
        return false;
    }
    if (text.size() > kMaxIdBytes) {
        std::cerr << "The " << label << " is too long, max length is " << kMaxIdBytes << "." << std::endl;
        return false;
    }
    return true;
}

// Stops at the first bad entry, which refuses the whole record. Apart from the two reserved keys,
// the types of the values are not looked at.
bool CheckProperties(const PropertiesNode &properties) {
    for (const auto &[key, value] : properties.entries()) {
        if (!CheckName("Property Key", key)) {
            return false;
        }
        if (key == "$time" && value.type() != utils::ValueNode::DATETIME) {
            std::cerr << "The property '$time' should be DateTime type.";
            return false;
        }
        if (key == "$project" && value.type() != utils::ValueNode::STRING) {
            std::cerr << "The property '$project' should be String type.";
            return false;
        }
    }
    return true;
}

bool Sdk::Init(const std::string &staging_file_path, const std::string &server_url, const std::string &distinct_id,
               bool is_login_id, int32_t max_staging_record_size) {
    if (!CheckLength("Distinct ID", distinct_id)) {
        return false;
    }
    // A second Init keeps the running instance and ignores the new arguments, yet returns true.
    // The id is checked before this, so an unacceptable one returns false even then.
    if (instance()) {
        return true;
    }
    auto self = std::make_unique<Instance>();
    resetSuperProperties(self->super_properties);
    self->distinct_id = distinct_id;
    self->is_login_id = is_login_id;
    self->staging_file_path = staging_file_path;
    self->consumer = std::make_unique<RecordConsumer>(server_url, staging_file_path, max_staging_record_size);
    // Seeds random() for nextTrackId. The generator is shared by the whole process, so this also
    // restarts the sequence for other users of random().
    srandom(static_cast<unsigned>(std::time(nullptr)));
    // Published last: if building the consumer throws, the global stays null and Init can be
    // called again.
    instance() = std::move(self);
    return true;
}

// A second call moves a null pointer and does nothing. Init may build a new instance afterwards.
void Sdk::Shutdown() {
    // The instance leaves the global first, so nothing reaches a half-destroyed queue.
    std::unique_ptr<Instance> self = std::move(instance());
}

void Sdk::Track(const std::string &event_name) {
    addTrack(event_name, nullptr);
}

void Sdk::Track(const std::string &event_name, const PropertiesNode &properties) {
    addTrack(event_name, &properties);
}

void Sdk::TrackAt(int64_t time_ms, const std::string &event_name, const PropertiesNode &properties) {
    addTrack(event_name, &properties, time_ms);
}

// Fills the input itself because addTrack takes no raw text. The event name is still checked, and
// the explicit time wins over a "$time" among the super properties.
void Sdk::TrackRawAt(int64_t time_ms, const std::string &event_name, const std::string &raw_properties) {
    Instance *self = instance().get();
    if (!self) {
        return;
    }
    EventInput input;
    input.type = "track";
    input.event = event_name;
    input.distinct_id = self->distinct_id;
    input.time = time_ms;
    input.raw_properties = &raw_properties;
    addEvent(*self, input);
}

void Sdk::TrackInstallation(const std::string &event_name, const PropertiesNode &properties) {
    // A local copy leaves the caller's node untouched, and the key is present even when the
    // caller's properties lack it.
    PropertiesNode install;
    install.SetString("$ios_install_source", "");
    install.MergeFrom(properties);
    addTrack(event_name, &install);
}

void Sdk::Login(const std::string &login_id) {
    Instance *self = instance().get();
    if (!self) {
        return;
    }
    if (login_id.size() > kMaxIdBytes) {
        std::cout << "loginId:" << login_id << "is beyond the maximum length 255" << std::endl;
        return;
    }
    if (login_id == self->distinct_id) {
        return;
    }
    EventInput input;
    input.type = "track_signup";
    input.event = "$SignUp";
    input.distinct_id = login_id;
    input.original_id = self->distinct_id;
    // Built before the identity changes: the record links the new id to the old one and still
    // carries the previous login flag.
    addEvent(*self, input);
    self->distinct_id = login_id;
    self->is_login_id = true;
    // Told last, so that an observer calling GetDistinctId or IsLoginId sees the new values.
    notifyObservers(*self);
}

// Changes the identity without queuing a record, unlike Login. A change of the flag alone is
// enough to tell the observers.
void Sdk::Identify(const std::string &distinct_id, bool is_login_id) {
    Instance *self = instance().get();
    if (!self || (distinct_id == self->distinct_id && is_login_id == self->is_login_id)) {
        return;
    }
    self->distinct_id = distinct_id;
    self->is_login_id = is_login_id;
    notifyObservers(*self);
}

void Sdk::ProfileSet(const PropertiesNode &properties) {
    addProfile("profile_set", properties);
}

void Sdk::ProfileSet(const std::string &key, bool value) {
    profileWithOneKey("profile_set", [&](PropertiesNode &p) { p.SetBool(key, value); });
}

void Sdk::ProfileSet(const std::string &key, int32_t value) {
    profileWithOneKey("profile_set", [&](PropertiesNode &p) { p.SetNumber(key, value); });
}

void Sdk::ProfileSet(const std::string &key, double value) {
    profileWithOneKey("profile_set", [&](PropertiesNode &p) { p.SetNumber(key, value); });
}

void Sdk::ProfileSet(const std::string &key, const std::string &value) {
    profileWithOneKey("profile_set", [&](PropertiesNode &p) { p.SetString(key, value); });
}

// Needed beside the std::string overload: a string literal would otherwise pick the bool one,
// since pointer to bool is a built-in conversion and is preferred to building a std::string.
void Sdk::ProfileSet(const std::string &key, const char *value) {
    profileWithOneKey("profile_set", [&](PropertiesNode &p) { p.SetString(key, value); });
}

void Sdk::ProfileSetOnce(const PropertiesNode &properties) {
    addProfile("profile_set_once", properties);
}

void Sdk::ProfileSetOnce(const std::string &key, bool value) {
    profileWithOneKey("profile_set_once", [&](PropertiesNode &p) { p.SetBool(key, value); });
}

void Sdk::ProfileSetOnce(const std::string &key, int32_t value) {
    profileWithOneKey("profile_set_once", [&](PropertiesNode &p) { p.SetNumber(key, value); });
}

void Sdk::ProfileSetOnce(const std::string &key, double value) {
    profileWithOneKey("profile_set_once", [&](PropertiesNode &p) { p.SetNumber(key, value); });
}

void Sdk::ProfileSetOnce(const std::string &key, const std::string &value) {
    profileWithOneKey("profile_set_once", [&](PropertiesNode &p) { p.SetString(key, value); });
}

// Keeps string literals away from the bool overload, as for ProfileSet.
void Sdk::ProfileSetOnce(const std::string &key, const char *value) {
    profileWithOneKey("profile_set_once", [&](PropertiesNode &p) { p.SetString(key, value); });
}

void Sdk::ProfileIncrement(const PropertiesNode &properties) {
    addProfile("profile_increment", properties);
}

void Sdk::ProfileIncrement(const std::string &key, int32_t value) {
    profileWithOneKey("profile_increment", [&](PropertiesNode &p) { p.SetNumber(key, value); });
}

void Sdk::ProfileAppend(const PropertiesNode &properties) {
    addProfile("profile_append", properties);
}

// The single value is wrapped in a list of one element.
void Sdk::ProfileAppend(const std::string &key, const std::string &value) {
    profileWithOneKey("profile_append", [&](PropertiesNode &p) { p.SetList(key, {value}); });
}

void Sdk::ProfileUnset(const std::string &key) {
    profileWithOneKey("profile_unset", [&](PropertiesNode &p) { p.SetString(key, std::string()); });
}

void Sdk::ProfileDelete() {
    // The temporary node lives until the end of this statement, longer than addEvent needs the
    // pointer to it.
    addProfile("profile_delete", PropertiesNode());
}

void Sdk::ItemSet(const std::string &item_type, const std::string &item_id, const PropertiesNode &properties) {
    addItem("item_set", item_type, item_id, &properties);
}

void Sdk::ItemDelete(const std::string &item_type, const std::string &item_id) {
    addItem("item_delete", item_type, item_id, nullptr);
}

bool Sdk::RegisterSuperProperties(const PropertiesNode &properties) {
    Instance *self = instance().get();
    if (!self) {
        return false;
    }
    // Takes effect for events built from now on; profile and item records do not use these
    // properties.
    self->super_properties.MergeFrom(properties);
    return true;
}

void Sdk::ClearSuperProperties() {
    if (Instance *self = instance().get()) {
        resetSuperProperties(self->super_properties);
    }
}

std::string Sdk::GetDistinctId() {
    const Instance *self = instance().get();
    return self ? self->distinct_id : std::string();
}

bool Sdk::IsLoginId() {
    const Instance *self = instance().get();
    return self && self->is_login_id;
}

std::string Sdk::GetStagingFilePath() {
    const Instance *self = instance().get();
    return self ? self->staging_file_path : std::string();
}

// The observer is not called on registration, only at the next change. A null pointer is accepted
// here and skipped by notifyObservers.
void Sdk::AddDistinctIdObserver(DistinctIdObserver *observer) {
    if (Instance *self = instance().get()) {
        self->observers.push_back(observer);
    }
}

bool Sdk::Flush(std::string &error) {
    Instance *self = instance().get();
    if (!self) {
        error = "Sdk is not initialized.";
        return false;
    }
    return self->consumer->Flush(error);
}

// Without an instance this returns false and leaves `error` unchanged, whereas Flush fills it in.
bool Sdk::FlushBatch(size_t max_count, bool drop_failed_batch, std::string &error) {
    Instance *self = instance().get();
    return self && self->consumer->FlushBatch(max_count, drop_failed_batch, error);
}

void Sdk::ClearRecords() {
    if (Instance *self = instance().get()) {
        self->consumer->ClearRecords();
    }
}

void Sdk::DumpRecords() {
    if (Instance *self = instance().get()) {
        self->consumer->DumpRecords();
    }
}

void Sdk::SetStagingDump(bool enabled) {
    if (Instance *self = instance().get()) {
        self->consumer->SetStagingDump(enabled);
    }
}

void Sdk::EnableConsoleEcho(bool enabled) {
    if (Instance *self = instance().get()) {
        self->consumer->EnableConsoleEcho(enabled);
    }
}

bool Sdk::IsConsoleEchoEnabled() {
    const Instance *self = instance().get();
    return self && self->consumer->IsConsoleEchoEnabled();
}

void Sdk::SetCookie(const std::string &cookie, bool encode) {
    if (Instance *self = instance().get()) {
        self->consumer->SetCookie(cookie, encode);
    }
}

std::string Sdk::GetCookie(bool decode) {
    const Instance *self = instance().get();
    return self ? self->consumer->GetCookie(decode) : std::string();
}

// Takes the lock that nowMs holds while calling the hook, so the old function is not replaced in
// the middle of a call.
void Sdk::SetClock(std::function<int64_t()> now_ms) {
    std::lock_guard<std::mutex> lock(hooksMutex());
    clockHook() = std::move(now_ms);
}

// With a source set, nextTrackId uses neither random() nor the clock.
void Sdk::SetTrackIdSource(std::function<int64_t()> next_id) {
    std::lock_guard<std::mutex> lock(hooksMutex());
    trackIdHook() = std::move(next_id);
}

std::vector<std::string> Sdk::QueuedRecords() {
    const Instance *self = instance().get();
    return self ? self->consumer->Records() : std::vector<std::string>();
}

} // namespace zentrik_analytics
