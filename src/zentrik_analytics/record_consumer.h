#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zentrik_analytics/properties_node.h"

namespace zentrik_analytics {

// The record queue of the analytics client: keeps at most `max_records` JSON
// records in memory, stages them in a text file (one record per line) across
// runs and uploads them in gzip+Base64 form batches.
class RecordConsumer {
public:
    RecordConsumer(const std::string &server_url, const std::string &staging_file_path, int32_t max_records);
    // Writes every record still queued to the staging file. When that write
    // fails the file keeps its previous content.
    ~RecordConsumer();
    RecordConsumer(const RecordConsumer &) = delete;
    RecordConsumer &operator=(const RecordConsumer &) = delete;

    void AddRecord(const utils::ObjectNode &record);
    // `record` has no "properties"; they are `properties` merged with the members
    // of `raw_properties`, which must be a JSON object text (or empty).
    // False when the raw text is not a JSON object; nothing is queued then.
    bool AddRecordRaw(const utils::ObjectNode &record, const PropertiesNode &properties,
                      const std::string &raw_properties);

    bool Flush(std::string &error);
    bool FlushBatch(size_t max_count, bool drop_failed_batch, std::string &error);

    void ClearRecords();
    void DumpRecords();
    void SetStagingDump(bool enabled);
    void EnableConsoleEcho(bool enabled) { echo_ = enabled; }
    bool IsConsoleEchoEnabled() const { return echo_; }
    void SetCookie(const std::string &cookie, bool encode);
    std::string GetCookie(bool decode) const;

    // For inspection by tests and diagnostics.
    std::vector<std::string> Records() const;

    static constexpr size_t kBatchSize = 30;
    static constexpr int32_t kRequestTimeoutSeconds = 3;

private:
    void AppendRecordText(std::string json);
    void LoadStagingFile();
    // Puts the newest staged records that fit in front of the queue, leaving
    // the file as it is; returns how many older ones found no room.
    size_t TakeStagedRecords();
    void ReportDropped(size_t dropped) const;
    void EmptyStagingFile();
    void ReportStagingFailure(int error, const std::string &what);
    bool Send(const std::string &body, std::string &error, int32_t &status,
              const std::vector<std::pair<std::string, std::string>> &headers);
    size_t FreeRoom() const;

    std::string cookie_;
    std::atomic<bool> echo_{false};
    mutable std::recursive_mutex queue_mutex_;
    std::mutex send_mutex_;
    std::deque<std::string> records_;
    const std::string staging_file_path_;
    const int32_t max_records_;
    bool load_pending_ = true;
    bool dump_mode_ = false;
    // The errno of the last staging write failure that was logged; 0 once a
    // write has worked again.
    int reported_staging_error_ = 0;
    const std::string server_url_;
};

} // namespace zentrik_analytics
