#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zentrik_analytics/properties_node.h"

namespace zentrik_analytics {

// Told after every change of the distinct id or of the login flag.
class DistinctIdObserver {
public:
    virtual void OnDistinctIdChanged() = 0;

protected:
    ~DistinctIdObserver() = default;
};

// The analytics client: one process-wide instance behind static operations.
// Until Init (and after Shutdown) every operation does nothing, returns false
// or an empty value. The client takes no lock of its own: identity and super
// properties are used from one thread; only the record queue is shared.
class Sdk {
public:
    static bool Init(const std::string &staging_file_path, const std::string &server_url,
                     const std::string &distinct_id, bool is_login_id, int32_t max_staging_record_size);
    // Writes the queued records to the staging file and destroys the instance.
    static void Shutdown();

    static void Track(const std::string &event_name);
    static void Track(const std::string &event_name, const PropertiesNode &properties);
    static void TrackAt(int64_t time_ms, const std::string &event_name, const PropertiesNode &properties);
    // `raw_properties` is a JSON object text whose members join "properties".
    static void TrackRawAt(int64_t time_ms, const std::string &event_name, const std::string &raw_properties);
    static void TrackInstallation(const std::string &event_name, const PropertiesNode &properties);

    static void Login(const std::string &login_id);
    static void Identify(const std::string &distinct_id, bool is_login_id);

    static void ProfileSet(const PropertiesNode &properties);
    static void ProfileSet(const std::string &key, bool value);
    static void ProfileSet(const std::string &key, int32_t value);
    static void ProfileSet(const std::string &key, double value);
    static void ProfileSet(const std::string &key, const std::string &value);
    static void ProfileSet(const std::string &key, const char *value);
    static void ProfileSetOnce(const PropertiesNode &properties);
    static void ProfileSetOnce(const std::string &key, bool value);
    static void ProfileSetOnce(const std::string &key, int32_t value);
    static void ProfileSetOnce(const std::string &key, double value);
    static void ProfileSetOnce(const std::string &key, const std::string &value);
    static void ProfileSetOnce(const std::string &key, const char *value);
    static void ProfileIncrement(const PropertiesNode &properties);
    static void ProfileIncrement(const std::string &key, int32_t value);
    static void ProfileAppend(const PropertiesNode &properties);
    static void ProfileAppend(const std::string &key, const std::string &value);
    static void ProfileUnset(const std::string &key);
    static void ProfileDelete();

    static void ItemSet(const std::string &item_type, const std::string &item_id, const PropertiesNode &properties);
    static void ItemDelete(const std::string &item_type, const std::string &item_id);

    static bool RegisterSuperProperties(const PropertiesNode &properties);
    static void ClearSuperProperties();
    static std::string GetDistinctId();
    static bool IsLoginId();
    static std::string GetStagingFilePath();
    static void AddDistinctIdObserver(DistinctIdObserver *observer);

    // Record queue.
    static bool Flush(std::string &error);
    static bool FlushBatch(size_t max_count, bool drop_failed_batch, std::string &error);
    static void ClearRecords();
    static void DumpRecords();
    static void SetStagingDump(bool enabled);
    static void EnableConsoleEcho(bool enabled);
    static bool IsConsoleEchoEnabled();
    static void SetCookie(const std::string &cookie, bool encode);
    static std::string GetCookie(bool decode);

    // Time source (milliseconds since 1970 UTC) and track id source, for tests
    // that compare exact records; an empty function restores the default.
    static void SetClock(std::function<int64_t()> now_ms);
    static void SetTrackIdSource(std::function<int64_t()> next_id);

    // The records waiting in the queue (empty without an instance).
    static std::vector<std::string> QueuedRecords();

    static constexpr const char *kLibName = "cpp";
    static constexpr const char *kLibVersion = "1.0.3";
    static constexpr const char *kLibMethod = "code";
};

// The checks the record builders run; they write their diagnostics to stderr.
bool CheckName(const std::string &label, const std::string &text);
bool CheckLength(const std::string &label, const std::string &text);
bool CheckProperties(const PropertiesNode &properties);

} // namespace zentrik_analytics
