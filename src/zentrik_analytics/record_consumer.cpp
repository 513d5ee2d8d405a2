/*
 * Queues analytics records as finished JSON texts, uploads them in batches and carries them
 * between runs in a staging file. New records go to the back of records_ and batches leave from
 * the front; staged records and batches that failed return to the front, which keeps the oldest
 * first. queue_mutex_ guards the queue, the cookie and the flags, and send_mutex_ lets one upload
 * run at a time. The staging file is read lazily, before an upload or in the destructor.
 */
#include "zentrik_analytics/record_consumer.h"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/json_depth.h"

#include "zentrik_analytics/console.h"
#include "zentrik_analytics/curl_connection.h"
#include "zentrik_analytics/encoding.h"
#include "zentrik_analytics/staging_file.h"

namespace zentrik_analytics {

namespace {

// A client error other than a time-out or throttling means the collector will
// refuse the same batch every time; putting it back would block every later upload.
bool rejectedAsInvalid(int32_t status) {
    // So 400 or 413 drops the batch, while 408, 429, 500 and the status 0 of a body that could not
    // be encoded let it be queued again.
    return status >= 400 && status < 500 && status != 408 && status != 429;
}

std::string errorText(int error) {
    return std::generic_category().message(error);
}

} // namespace

RecordConsumer::RecordConsumer(const std::string &server_url, const std::string &staging_file_path, int32_t max_records)
    : staging_file_path_(staging_file_path), max_records_(std::max<int32_t>(max_records, 0)), server_url_(server_url) {}

RecordConsumer::~RecordConsumer() {
    // An exception leaving a destructor would terminate the program, so failures end in a console
    // message.
    try {
        std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
        if (staging_file_path_.empty()) {
            return;
        }
        // The staged records join the queue, but the file is not emptied first:
        // it is replaced only once its successor is complete, so a write that
        // fails loses this run's records and not the earlier ones as well.
        const size_t queued = records_.size();
        // Records staged earlier have to be read in before the replacement, which overwrites the
        // file. That is needed while the first load is still outstanding, and in dump mode, where
        // DumpRecords may have appended lines since.
        const size_t dropped = (load_pending_ || dump_mode_) ? TakeStagedRecords() : 0;
        const int error = ReplaceStagedLines(staging_file_path_, {records_.begin(), records_.end()});
        if (error != 0) {
            WriteConsole(ConsoleKind::Error, "ZentrikAnalytics SDK could not write the staging file (" +
                                                 errorText(error) + "); it keeps its previous content and " +
                                                 std::to_string(queued) + " queued records are lost");
            return;
        }
        // Reported only after the write has worked: if it fails, the file still holds the lines
        // that found no room.
        ReportDropped(dropped);
    } catch (const std::exception &e) {
        WriteConsole(ConsoleKind::Error, std::string("Exception when writing the staging file: (") + e.what() + ") ");
    }
}

// The comparison comes first because the subtraction is unsigned and would wrap around. Callers
// hold queue_mutex_, so the result stays true while they use it.
size_t RecordConsumer::FreeRoom() const {
    const size_t maximum = static_cast<size_t>(max_records_);
    return records_.size() >= maximum ? 0 : maximum - records_.size();
}

void RecordConsumer::AddRecord(const utils::ObjectNode &record) {
    AppendRecordText(record.ToJson());
}

// Builds the record by joining JSON texts: the merged properties first, the raw members after
// them, and the whole placed under "properties" at the end of the record. Every check runs before
// anything is queued, so a refused raw text leaves the queue as it was.
bool RecordConsumer::AddRecordRaw(const utils::ObjectNode &record, const PropertiesNode &properties,
                                  const std::string &raw_properties) {
    // The ordered variant keeps the raw members in the order they were written; an empty raw text
    // leaves this object empty.
    nlohmann::ordered_json raw = nlohmann::ordered_json::object();
    // Raw texts may come from the remote peer, and their members are dumped
    // again below by recursive code.
    if (!platform::jsonNestingWithin(raw_properties)) {
        WriteConsole(ConsoleKind::Error, "The raw properties nest deeper than " +
                                             std::to_string(platform::kMaxJsonDepth) +
                                             " levels; the record is dropped");
        return false;
    }
    if (!raw_properties.empty()) {
        // Exceptions are switched off for the parse, so malformed text comes back as a discarded
        // value.
        raw = nlohmann::ordered_json::parse(raw_properties, nullptr, false);
        if (raw.is_discarded() || !raw.is_object()) {
            WriteConsole(ConsoleKind::Error, "The raw properties are not a JSON object: " + raw_properties);
            return false;
        }
    }
    // Raw members win over equal keys, so each key appears once.
    PropertiesNode merged = properties;
    for (const auto &member : raw.items()) {
        merged.Remove(member.key());
    }
    std::string members = merged.ToJson();
    // Removes the closing brace so that raw members can follow. Properties {"a":1,"b":2} with raw
    // {"b":3} lose their own "b" above, are cut to {"a":1 here and end as {"a":1,"b":3}.
    members.pop_back();
    // When no own property is left, the text is just "{" and the first raw member must not get a
    // comma.
    bool first = merged.Empty();
    for (const auto &member : raw.items()) {
        if (!first) {
            members += ',';
        }
        first = false;
        members += nlohmann::json(member.key()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        members += ':';
        members += member.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    members += '}';

    std::string json = record.ToJson();
    json.pop_back();
    // A size of 1 means only "{" remains, so the record was empty and no comma is needed.
    json += json.size() > 1 ? ",\"properties\":" : "\"properties\":";
    json += members;
    json += '}';
    AppendRecordText(std::move(json));
    return true;
}

void RecordConsumer::AppendRecordText(std::string json) {
    // The echo has to come before the push, which moves the text away.
    if (echo_) {
        WriteConsole(ConsoleKind::Echo, "add record:" + json);
    }
    std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
    records_.push_back(std::move(json));
    // Adding comes first and trimming second, so a full queue gives up its oldest record: with a
    // limit of 2, A and B plus C leaves B and C.
    if (records_.size() > static_cast<size_t>(max_records_)) {
        records_.pop_front();
        if (echo_) {
            WriteConsole(ConsoleKind::Echo, "record is full, delete record");
        }
    }
}

size_t RecordConsumer::TakeStagedRecords() {
    std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
    // Asking for no more than the free room keeps the queue within max_records_ after the insert.
    // The mutex is recursive because callers already hold it.
    const StagedLines staged = ReadStagedLines(staging_file_path_, FreeRoom());
    records_.insert(records_.begin(), staged.records.begin(), staged.records.end());
    if (staged.cutLastLine) {
        WriteConsole(ConsoleKind::Error, "ZentrikAnalytics SDK dropped the cut last line of the staging file");
    }
    return staged.dropped;
}

void RecordConsumer::ReportDropped(size_t dropped) const {
    if (dropped != 0) {
        WriteConsole(ConsoleKind::Error,
                     "ZentrikAnalytics SDK dropped " + std::to_string(dropped) + " staged lines that found no room");
    }
}

// A disk that stays full fails every later attempt the same way: the log hears
// of it once, and again only after a write of records has worked.
void RecordConsumer::ReportStagingFailure(int error, const std::string &what) {
    std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
    // Only the error number is compared, so emptying and appending that fail for the same reason
    // share one message.
    if (error == reported_staging_error_) {
        return;
    }
    reported_staging_error_ = error;
    WriteConsole(ConsoleKind::Error, "ZentrikAnalytics SDK could not " + what + " (" + errorText(error) + ")");
}

// Success here does not reset reported_staging_error_; that is left to DumpRecords, after it has
// written records.
void RecordConsumer::EmptyStagingFile() {
    if (staging_file_path_.empty()) {
        return;
    }
    if (const int error = EmptyStagedLines(staging_file_path_)) {
        ReportStagingFailure(error, "empty the staging file");
    }
}

void RecordConsumer::LoadStagingFile() {
    std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
    // Normally the file is read once per run. In dump mode it is read before every upload, as
    // DumpRecords may have added lines in the meantime.
    if (!load_pending_ && !dump_mode_) {
        return;
    }
    // The file is emptied once its records are queued, so the ones that found
    // no room are dropped here, once.
    ReportDropped(TakeStagedRecords());
    EmptyStagingFile();
    load_pending_ = false;
}

// Sends until the queue is empty or a batch fails: 70 records go out as 30, 30 and 10. Records
// added meanwhile are sent too. A rejected batch also ends the loop with false, although its
// records are gone and a later call goes on with the next ones.
bool RecordConsumer::Flush(std::string &error) {
    LoadStagingFile();
    for (;;) {
        {
            // The inner scope releases the lock before FlushBatch; holding it through the request
            // would block AddRecord for as long as the network takes.
            std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
            if (records_.empty()) {
                return true;
            }
        }
        if (!FlushBatch(kBatchSize, false, error)) {
            return false;
        }
    }
}

bool RecordConsumer::FlushBatch(size_t max_count, bool drop_failed_batch, std::string &error) {
    LoadStagingFile();
    // Lock order is send_mutex_ first, queue_mutex_ second. Taking send_mutex_ while holding
    // queue_mutex_ could deadlock with an upload in progress.
    std::lock_guard<std::mutex> send_lock(send_mutex_);
    std::vector<std::string> batch;
    std::string cookie;
    {
        std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
        const size_t count = std::min(max_count, records_.size());
        // Nothing to send counts as success, and no request is made.
        if (count == 0) {
            return true;
        }
        // The batch leaves the queue under the same lock that copies it, so records can be added
        // during the upload and none is sent twice by a parallel flush.
        batch.assign(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(count));
        records_.erase(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(count));
        cookie = cookie_;
    }

    std::string body = "[";
    for (size_t i = 0; i < batch.size(); ++i) {
        if (i != 0) {
            body += ',';
        }
        // Each record is already JSON text, so joining with commas yields a valid array without
        // parsing.
        body += batch[i];
    }
    body += ']';
    if (echo_) {
        WriteConsole(ConsoleKind::Echo, "flush record : " + body);
    }

    std::vector<std::pair<std::string, std::string>> headers;
    if (!cookie.empty()) {
        headers.emplace_back("Cookie", cookie);
    }
    int32_t status = 0;
    const bool ok = Send(body, error, status, headers);
    if (!ok && !drop_failed_batch) {
        if (rejectedAsInvalid(status)) {
            WriteConsole(ConsoleKind::SendFailure, "ZentrikAnalytics SDK dropped " + std::to_string(batch.size()) +
                                                       " records the collector rejected");
        } else {
            try {
                std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
                // The queue may have grown during the request. If 30 records failed and there is
                // room for 20, the oldest 10 are given up and the newest 20 return to the front,
                // ahead of the later ones.
                const size_t back = std::min(batch.size(), FreeRoom());
                records_.insert(records_.begin(), batch.end() - static_cast<std::ptrdiff_t>(back), batch.end());
            } catch (const std::exception &e) {
                WriteConsole(ConsoleKind::Error, std::string("Exception when flush failed: (") + e.what() + ") ");
            }
        }
    }
    return ok;
}

bool RecordConsumer::Send(const std::string &body, std::string &error, int32_t &status,
                          const std::vector<std::pair<std::string, std::string>> &headers) {
    std::string encoded;
    if (!EncodeToRequestBody(body, encoded)) {
        error = "EncodeToRequestBody error";
        // Status 0 is outside the 4xx range, so FlushBatch treats this as temporary and keeps the
        // records.
        status = 0;
        return false;
    }
    const HttpResponse response = PostRequest(server_url_, encoded, kRequestTimeoutSeconds, headers);
    status = response.code;
    // Only 200 is a success; a 204, for example, is handled as a failure.
    if (response.code == 200) {
        return true;
    }
    error = "ZentrikAnalytics SDK send failed: " + response.body;
    WriteConsole(ConsoleKind::SendFailure, error);
    return false;
}

void RecordConsumer::ClearRecords() {
    std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
    records_.clear();
    EmptyStagingFile();
    // Marks the load as done, so the first-run load cannot bring back cleared records even if
    // emptying the file failed.
    load_pending_ = false;
}

void RecordConsumer::DumpRecords() {
    std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
    if (!dump_mode_) {
        return;
    }
    if (!staging_file_path_.empty()) {
        // A failed append leaves the file as it was, so the records stay
        // queued for the next dump or the final write.
        if (const int error = AppendStagedLines(staging_file_path_, {records_.begin(), records_.end()})) {
            ReportStagingFailure(error, "add the queued records to the staging file; they stay queued");
            return;
        }
        // A working append ends the silence, so the next failure is logged even if it has the same
        // error number.
        reported_staging_error_ = 0;
    }
    // The records are in the file now; leaving them queued as well would write them again with the
    // next dump.
    records_.clear();
}

void RecordConsumer::SetStagingDump(bool enabled) {
    std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
    dump_mode_ = enabled;
}

void RecordConsumer::SetCookie(const std::string &cookie, bool encode) {
    std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
    // The cookie is stored exactly as it goes into the request header, so encoding happens here
    // once and not per upload.
    cookie_ = encode ? UrlEncode(cookie) : cookie;
}

std::string RecordConsumer::GetCookie(bool decode) const {
    std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
    // Decoding suits a cookie that was set with encoding: "a b+c" is held as a%20b%2Bc and comes
    // back unchanged. In one stored as it was, a "+" would turn into a space.
    return decode ? UrlDecode(cookie_) : cookie_;
}

std::vector<std::string> RecordConsumer::Records() const {
    // Returns a snapshot; a batch being uploaded at this moment is not part of it.
    std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
    return std::vector<std::string>(records_.begin(), records_.end());
}

} // namespace zentrik_analytics
