/*
 * Fetches the program's offered files and writes them below folder_, as a state machine driven by
 * incoming messages. onFormatList starts a task and asks for the descriptor list, the list
 * response gives the segment count, the segments fill files_, and then nextFile and onContents
 * alternate until the last file is written. One range is outstanding at a time, so current_,
 * position_ and output_ describe the whole progress. Task id and state are checked before an
 * answer has any effect on the fetch, which lets late answers of a dropped task pass by
 * harmlessly.
 */
#include "clipboard_peer_fetch.h"

#include <optional>
#include <system_error>

#include <QJsonArray>

#include "clipboard_peer_wire.h"
#include "rpc_main.pb.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kDirectory = 0x10;
constexpr uint32_t kRange = 2;

// Tests a single bit, so other attributes may be set beside it: 0x30 is a folder, 0x20 is not.
bool isFolder(const zq_pb::ClipboardFileDescriptor &file) {
    return (file.file_attributes() & kDirectory) != 0;
}

// A name from the program as a path below the folder: "\"-separated
// components, none of which may climb out or name a drive.
std::optional<fs::path> relativePath(const std::string &name) {
    fs::path path;
    size_t start = 0;
    // The comparison includes the end of the string, so an empty name or a trailing "\" produces
    // one last empty part and is refused. "a\b.txt" gives "a" and "b.txt"; "a\" gives "a" and then
    // "".
    while (start <= name.size()) {
        size_t end = name.find('\\', start);
        if (end == std::string::npos) {
            end = name.size();
        }
        const std::string part = name.substr(start, end - start);
        // The length 3 is given explicitly because the set contains a NUL, at which a plain string
        // literal would end.
        if (part.empty() || part == "." || part == ".." || part.find_first_of(std::string("/:\0", 3)) != part.npos) {
            return std::nullopt;
        }
        path /= fs::u8path(part);
        start = end + 1;
    }
    return path;
}

} // namespace

std::vector<clip_wire::Payload> ClipboardPeerFetch::onFormatList(const zq_pb::ClipboardFormatListRequest &list) {
    bool files = false;
    for (const auto &format : list.formats()) {
        files = files || format.name() == "FileGroupDescriptorW";
    }
    // Done before looking at the result, so a list without files also stops a running fetch. A
    // half-written file stays on disk as it is.
    output_.close();
    state_ = State::Idle;
    if (!files) {
        return {};
    }
    // A new id per fetch makes answers to the previous one fail the task checks below.
    ++taskId_;
    state_ = State::Listing;
    files_.clear();
    bytes_ = 0;
    ranges_ = 0;
    started_ = std::chrono::steady_clock::now();
    zq_pb::ClipboardRequest ask;
    ask.mutable_file_desc_list_request()->set_task_id(taskId_);
    return {clip_wire::request(nextRequestId_++, ask)};
}

// Returns true for the message kinds of a fetch even when they are stale and ignored, so
// ClipboardPeer does not process them further. Other clipboard responses, such as a format data
// confirmation, return false and remain for it.
bool ClipboardPeerFetch::onMessage(const zq_pb::Message &message, std::vector<clip_wire::Outgoing> *out,
                                   std::vector<QJsonObject> *records) {
    if (message.has_rpc_response() && message.rpc_response().has_clip_response()) {
        const auto &clip = message.rpc_response().clip_response();
        if (clip.has_file_desc_list_response()) {
            onListResponse(clip.file_desc_list_response(), records);
            return true;
        }
        if (clip.has_file_contents_response()) {
            onContents(clip.file_contents_response(), out, records);
            return true;
        }
        return false;
    }
    if (message.has_rpc_request() && message.rpc_request().has_clip_request() &&
        message.rpc_request().clip_request().has_desc_segment()) {
        onSegment(message.rpc_request().request_header().request_id(),
                  message.rpc_request().clip_request().desc_segment(), out, records);
        return true;
    }
    return false;
}

void ClipboardPeerFetch::onListResponse(const zq_pb::ClipboardFileDescriptorListResponse &response,
                                        std::vector<QJsonObject> *records) {
    if (state_ != State::Listing || response.task_id() != taskId_) {
        return;
    }
    // Zero segments must end here: no segment would follow to move the state on, and decrementing
    // the unsigned counter from 0 would wrap.
    if (response.err() != zq_pb::CB_SUCCEEDED || response.segment_count() == 0) {
        fail("the list was refused", records);
        return;
    }
    remainingSegments_ = response.segment_count();
    state_ = State::Segments;
}

void ClipboardPeerFetch::onSegment(int64_t id, const zq_pb::ClipboardFileDescriptorSegment &segment,
                                   std::vector<clip_wire::Outgoing> *out, std::vector<QJsonObject> *records) {
    zq_pb::ClipboardResponse confirm;
    confirm.mutable_desc_segment_confirm()->set_task_id(segment.task_id());
    confirm.mutable_desc_segment_confirm()->set_segment_id(segment.segment_id());
    confirm.mutable_desc_segment_confirm()->set_err(zq_pb::CB_SUCCEEDED);
    // The confirmation goes out before the state check, so the program gets one even for a segment
    // of a dropped task.
    out->push_back(clip_wire::response(id, confirm));
    if (state_ != State::Segments || segment.task_id() != taskId_) {
        return;
    }
    // Segments are appended in arrival order. A file's position in files_ is later sent as
    // list_index, so the entries must not be sorted or filtered.
    files_.insert(files_.end(), segment.file_descs().begin(), segment.file_descs().end());
    if (--remainingSegments_ > 0) {
        return;
    }
    QJsonArray listed;
    for (const auto &file : files_) {
        listed.append(QJsonObject{{"name", QString::fromStdString(file.file_name())},
                                  {"attributes", static_cast<double>(file.file_attributes())},
                                  {"size", static_cast<double>(file.file_size())},
                                  {"time", static_cast<double>(file.last_write_time())}});
    }
    records->push_back({{"clip", "received_list"}, {"task_id", static_cast<double>(taskId_)}, {"files", listed}});
    state_ = State::Contents;
    current_ = 0;
    nextFile(out, records);
}

// Resumes at current_ and leaves in one of three ways: a failure, a range asked for, or the end of
// the list. Folders and empty files are completed inside the loop without a message, so one call
// may pass many entries, and an empty list goes straight to the final record.
void ClipboardPeerFetch::nextFile(std::vector<clip_wire::Outgoing> *out, std::vector<QJsonObject> *records) {
    for (; current_ < files_.size(); ++current_) {
        const auto &file = files_[current_];
        // The name is checked before anything is created on disk for this entry.
        const auto relative = relativePath(file.file_name());
        if (!relative) {
            fail("a name that leaves the folder: " + file.file_name(), records);
            return;
        }
        const fs::path target = folder_ / *relative;
        std::error_code error;
        // Existing directories are no error. If a file's parent could not be made, opening the
        // file below fails and reports it.
        fs::create_directories(isFolder(file) ? target : target.parent_path(), error);
        if (isFolder(file)) {
            continue;
        }
        // Opening a stream that is already open fails, hence the close. Closing one that is not
        // open sets the fail bit, but a successful open clears it, so the check below reflects the
        // open alone.
        output_.close();
        // Opening with trunc already creates the file, which is all an empty one needs.
        output_.open(target, std::ios::binary | std::ios::trunc);
        if (!output_) {
            fail("cannot write " + target.u8string(), records);
            return;
        }
        if (file.file_size() > 0) {
            position_ = 0;
            out->push_back(askRange());
            return;
        }
    }
    // Closing flushes the last file before the record announces completion. The record's "files"
    // counts folders too.
    output_.close();
    state_ = State::Idle;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count();
    records->push_back({{"clip", "files_fetched"},
                        {"task_id", static_cast<double>(taskId_)},
                        {"files", static_cast<int>(files_.size())},
                        {"bytes", static_cast<double>(bytes_)},
                        {"ranges", ranges_},
                        {"ms", static_cast<double>(ms)}});
}

// Asks for the full range length even near the end and relies on a shorter answer. A file of
// 1200000 bytes answered in full ranges takes three: positions 0, 512000 and 1024000, the last
// bringing 176000 bytes.
clip_wire::Payload ClipboardPeerFetch::askRange() {
    ++ranges_;
    zq_pb::ClipboardRequest ask;
    auto *contents = ask.mutable_file_contents_request();
    contents->set_task_id(taskId_);
    contents->set_list_index(static_cast<uint32_t>(current_));
    contents->set_flags(kRange);
    contents->set_pos_offset(position_);
    contents->set_requested_len(kRangeBytes);
    return clip_wire::request(nextRequestId_++, ask);
}

void ClipboardPeerFetch::onContents(const zq_pb::ClipboardFileContentsResponse &response,
                                    std::vector<clip_wire::Outgoing> *out, std::vector<QJsonObject> *records) {
    if (state_ != State::Contents || response.task_id() != taskId_) {
        return;
    }
    const auto &file = files_[current_];
    if (response.err() != zq_pb::CB_SUCCEEDED) {
        fail("the range at " + std::to_string(position_) + " of " + file.file_name() + " was refused", records);
        return;
    }
    const std::string &data = response.data();
    // Empty data is refused because the position would not advance and the same range would be
    // asked for again without end. The subtraction cannot wrap, since a range is requested only
    // while position_ is below the file size.
    if (data.empty() || data.size() > kRangeBytes || data.size() > file.file_size() - position_) {
        fail(std::to_string(data.size()) + " bytes at " + std::to_string(position_) + " of " + file.file_name() +
                 " of " + std::to_string(file.file_size()),
             records);
        return;
    }
    output_.write(data.data(), static_cast<std::streamsize>(data.size()));
    position_ += data.size();
    bytes_ += data.size();
    if (position_ < file.file_size()) {
        out->push_back(askRange());
        return;
    }
    // Has to come before nextFile, which starts at current_ and would otherwise truncate the file
    // just written and fetch it again.
    ++current_;
    nextFile(out, records);
}

// Going to Idle makes the remaining answers of this task ineffective until a new format list
// arrives. Callers must return right after it, and files already written are kept.
void ClipboardPeerFetch::fail(const std::string &reason, std::vector<QJsonObject> *records) {
    output_.close();
    state_ = State::Idle;
    records->push_back({{"clip", "files_failed"},
                        {"task_id", static_cast<double>(taskId_)},
                        {"reason", QString::fromStdString(reason)}});
}
