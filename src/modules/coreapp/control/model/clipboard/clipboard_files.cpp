// File descriptor lists, file contents and cancels: both the side that wants
// files and the side that owns them.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <unistd.h>

#include "base/log/log.h"
#include "biz_common/utils/path_utils.h"
#include "biz_common/utils/text_utils.h"
#include "modules/coreapp/control/model/clipboard/clipboard.h"
#include "modules/coreapp/control/model/clipboard/clipboard_file_descriptor.h"
#include "modules/coreapp/control/model/clipboard/clipboard_window.h"
#include "modules/coreapp/core_application.h"
#include "platform/last_error.h"
#include "platform/local_names.h"
#include "platform/sendable_file.h"

namespace {

// Seconds between the FILETIME epoch (1 January 1601) and the Unix epoch (1 January 1970). Both
// conversions below use it together with the factor 10000000, the number of 100-nanosecond ticks
// in a second.
constexpr uint64_t kEpochDifference = 11644473600ull;

// Packs the task into the upper half and the file's place in the list into the lower half, so one
// comparison tells whether a cached stream belongs to the file asked for. Task 5 with index 3
// gives 0x0000000500000003. The cast has to come before the shift: a 32-bit value shifted by 32 is
// undefined.
uint64_t stream_id_of(uint32_t task_id, uint32_t list_index) {
    return (static_cast<uint64_t>(task_id) << 32) | list_index;
}

} // namespace

// What a request waiting on the peer was answered, under the engine's
// request_mutex_: `guard` names that lock so the analysis can check it.
struct Clipboard::FileDescRequestInfo {
    explicit FileDescRequestInfo(base::Mutex &request_mutex) : guard(request_mutex) {}
    base::Mutex &guard;
    std::unique_ptr<platform::WaitEvent> event;
    // Collected across segments in order of arrival. The position in this list is the index later
    // used to ask for a file's contents, so entries must not be dropped or reordered.
    std::vector<zq_pb::ClipboardFileDescriptor> descriptors GUARDED_BY(guard);
    // Set from the announced segment count and counted down once per accepted segment; the list is
    // complete when it reaches 0.
    uint32_t remaining_segments GUARDED_BY(guard) = 0;
    // 0 stands for success, otherwise kErrorInternal. The waiting thread looks at it only after
    // the event has ended its wait.
    uint32_t result GUARDED_BY(guard) = 0;

    // The event is a manual-reset one, so setting it before the requester has begun to wait is not
    // lost, and setting it twice does no harm.
    bool fire_event() {
        if (!event) {
            return false;
        }
        event->set();
        return true;
    }
};

struct Clipboard::FileDataRequestInfo {
    FileDataRequestInfo(base::Mutex &request_mutex, uint32_t task) : guard(request_mutex), task_id(task) {}
    base::Mutex &guard;
    std::unique_ptr<platform::WaitEvent> event;
    const uint32_t task_id; // the data object the range belongs to
    // Set by the first answer, or by fail_waiting_ranges when the range is given up. Whoever sets
    // it decides the outcome, and later answers are dropped.
    bool answered GUARDED_BY(guard) = false;
    // Starts as something other than success, so a range that timed out, was never sent or was
    // given up reads as failed without anyone having to record an error.
    zq_pb::ClipboardError err GUARDED_BY(guard) = zq_pb::CB_UNSPECIFIED;
    std::string data GUARDED_BY(guard);

    bool fire_event() {
        if (!event) {
            return false;
        }
        event->set();
        return true;
    }
};

// Work of codes 101 and 102 for the engine thread; refused with a failed
// answer when it cannot run, so the requester is never left waiting.
class FileStreamCommand : public ClipStreamCommand {
public:
    FileStreamCommand(uintptr_t code, std::weak_ptr<Clipboard> engine, int32_t request_id,
                      zq_pb::ClipboardFileContentsRequest request, platform::ComPtr<platform::IStream> stream,
                      uint64_t file_size)
        : code_(code), engine_(std::move(engine)), request_id_(request_id), request_(std::move(request)),
          stream_(std::move(stream)), file_size_(file_size) {}

    void run(Clipboard &engine) override {
        // Fetching the stream and reading from it are two commands: the first has no stream yet
        // and ends by handling the request again, which may then queue the second.
        if (code_ == Clipboard::CLIP_GET_FILE_STREAM) {
            engine.get_file_stream(request_id_, request_);
        } else {
            engine.get_file_stream_data(request_id_, request_, std::move(stream_), file_size_);
        }
    }
    // The command holds the engine weakly, so a queued one does not keep it alive. With the engine
    // gone there is nobody to send through and the refusal does nothing.
    void refuse() override {
        if (auto engine = engine_.lock()) {
            engine->send_response_filecontents(zq_pb::CB_FAILED, request_id_, request_.task_id(), {});
        }
    }

private:
    uintptr_t code_;
    std::weak_ptr<Clipboard> engine_;
    int32_t request_id_;
    zq_pb::ClipboardFileContentsRequest request_;
    // Null for CLIP_GET_FILE_STREAM, whose task is to find the stream. For
    // CLIP_GET_FILE_STREAM_DATA it holds a reference of its own, so the stream outlives a cancel
    // that drops the entry. run moves it out, so a command can run once.
    platform::ComPtr<platform::IStream> stream_;
    // The size from the descriptor list, used after a read to tell whether the end of the file has
    // been reached.
    uint64_t file_size_;
};

// ---- Descriptors on the wire ----

zq_pb::ClipboardFileDescriptor Clipboard::to_wire_descriptor(const platform::FILEDESCRIPTORW &descriptor) {
    zq_pb::ClipboardFileDescriptor wire;
    wire.set_file_name(tostring(platform::descriptorName(descriptor)));
    wire.set_file_attributes(descriptor.dwFileAttributes);
    // FILETIME counts 100-nanosecond ticks, so the division leaves whole seconds since 1601 and
    // drops the fraction. 11644473601 seconds travel as 1; a time of exactly 1970 travels as 0 and
    // so also reads as no time.
    const uint64_t seconds = platform::fileTimeValue(descriptor.ftLastWriteTime) / 10000000ull;
    // A time before 1970 (or none) travels as 0: "no time", not a wrapped value.
    wire.set_last_write_time(seconds > kEpochDifference ? seconds - kEpochDifference : 0);
    wire.set_file_size(platform::descriptorFileSize(descriptor));
    return wire;
}

// The reverse of to_wire_descriptor for a whole list: builds one record per wire entry, in the
// same order, and encodes them as the bytes of a file group descriptor. Order matters because a
// consumer asks for contents by the record's index.
std::string Clipboard::copy_file_desc_to_global_memory(const std::vector<zq_pb::ClipboardFileDescriptor> &descriptors) {
    LOG_INFO(LogModule::Clipboard) << "file_descriptors size = " << descriptors.size();
    std::vector<platform::FILEDESCRIPTORW> records(descriptors.size());
    for (size_t i = 0; i < descriptors.size(); ++i) {
        const auto &wire = descriptors[i];
        auto &record = records[i];
        // The flags tell the consumer which fields hold a value. The write time is flagged only
        // when the peer sent one; otherwise the consumer would show a zero FILETIME as a date in
        // 1601.
        record.dwFlags = platform::FD_ATTRIBUTES | platform::FD_FILESIZE | platform::FD_UNICODE;
        if (wire.last_write_time() != 0) {
            record.dwFlags |= platform::FD_WRITESTIME;
            record.ftLastWriteTime = platform::makeFileTime((wire.last_write_time() + kEpochDifference) * 10000000ull);
        }
        record.dwFileAttributes = wire.file_attributes();
        // The descriptor keeps the size in two 32-bit halves: 0x100000005 becomes high 1 and low
        // 5. The narrowing cast for the low half cuts off the upper bits on purpose.
        record.nFileSizeHigh = static_cast<uint32_t>(wire.file_size() >> 32);
        record.nFileSizeLow = static_cast<uint32_t>(wire.file_size());
        platform::setDescriptorName(record, towstring(wire.file_name())); // lengths checked on arrival
    }
    return platform::encodeFileGroupDescriptor(records);
}

// Plans how many descriptors go into each segment, filling one until the next descriptor would
// break the count or byte limit. If the byte limit were 1000, costs of 600, 300 and 200 would give
// segments of 2 and 1. An empty list gives no segments. The sizes are planned ahead because the
// answer has to announce the segment count before the first segment goes out.
std::vector<uint32_t> Clipboard::segment_sizes(const ClipFileDescriptor &list) {
    std::vector<uint32_t> sizes;
    uint32_t count = 0;
    size_t bytes = 0;
    list.for_each(0, list.size(), [&](const std::u16string &, const platform::FILEDESCRIPTORW &descriptor) {
        // A repeated field costs its tag and length beside the message itself.
        const size_t cost = to_wire_descriptor(descriptor).ByteSizeLong() + 4;
        // The byte limit applies only to a segment that already holds something. A single
        // descriptor above the limit therefore gets a segment of its own instead of producing an
        // empty one, which would end the sending early.
        if (count == kMaxSegmentDescriptors || (count > 0 && bytes + cost > kMaxSegmentBytes)) {
            sizes.push_back(count);
            count = 0;
            bytes = 0;
        }
        ++count;
        bytes += cost;
    });
    if (count > 0) {
        sizes.push_back(count);
    }
    return sizes;
}

// ---- Requester: descriptor list ----

std::shared_ptr<Clipboard::FileDescRequestInfo> Clipboard::get_file_desc_request_info(uint32_t task_id) {
    base::MutexLock lock(request_mutex_);
    auto it = file_desc_requests_.find(task_id);
    if (it == file_desc_requests_.end()) {
        LOG_ERROR(LogModule::Clipboard) << "Invalid task_id";
        return nullptr;
    }
    return it->second;
}

// Asks the peer for the descriptor list of one data object and blocks until it is complete,
// refused, timed out or the engine stops. It returns 0 on success, and by then
// handle_desc_segment_request has stored the encoded list in rendered_data_; otherwise it returns
// kErrorInternal.
uint32_t Clipboard::send_file_desc_request(uint32_t task_id) {
    LOG_INFO(LogModule::Clipboard) << "task_id:" << task_id;
    if (!is_data_obj_active(task_id)) {
        LOG_INFO(LogModule::Clipboard) << "Ignoring stale file_desc_request from inactive data object"
                                       << ", task_id=" << task_id;
        return kErrorInternal;
    }
    // Entered before the request goes out: a stop from here on ends the wait.
    const std::unique_ptr<RunWait> wait = enter_wait();
    if (!wait) {
        LOG_ERROR(LogModule::Clipboard) << "no descriptor list while stopped, task_id:" << task_id;
        return kErrorInternal;
    }
    auto info = std::make_shared<FileDescRequestInfo>(request_mutex_);
    {
        base::MutexLock lock(request_mutex_);
        // Descriptor requests are keyed by task, so one task can have only one waiting. A second
        // caller fails at once and returns before the erase at the end, which leaves the first
        // caller's record in place.
        if (file_desc_requests_.count(task_id) != 0) {
            LOG_ERROR(LogModule::Clipboard) << "Duplicate request";
            return kErrorInternal;
        }
        info->event = platform::createManualResetEvent();
        if (!info->event) {
            LOG_ERROR(LogModule::Clipboard) << "Failed to create request info";
            return kErrorInternal;
        }
        // Registered before the request is sent. An answer that came back before the record was in
        // the map would be dropped as unknown, and the wait would run to its timeout.
        file_desc_requests_[task_id] = info;
    }
    uint32_t result = kErrorInternal;
    zq_pb::ClipboardRequest request;
    request.mutable_file_desc_list_request()->set_task_id(task_id);
    if (!send_request(request)) {
        LOG_ERROR(LogModule::Clipboard) << "Failed to send request";
    } else {
        // Zero means the event was set, which says only that the peer's answer has been dealt
        // with. Whether the list was accepted stands in the record's own result, read under its
        // lock.
        result = wait_for_event(*wait, *info->event, peer_timeout_ms());
        if (result == 0) {
            base::MutexLock lock(info->guard);
            result = info->result;
        } else {
            LOG_ERROR(LogModule::Clipboard) << "no descriptor list from the peer, task_id:" << task_id;
        }
    }
    // Reached after success, failure and a failed send alike, so the task can be asked for again.
    // A segment arriving later finds no record and is ignored.
    base::MutexLock lock(request_mutex_);
    file_desc_requests_.erase(task_id);
    return result;
}

// Takes the object off the clipboard, but only if the clipboard still holds that very object, so
// content another program has put there since is not wiped. Nothing to remove counts as S_OK; any
// other result means the clipboard could not be emptied, and the caller may try again.
platform::HRESULT Clipboard::withdraw_data_object(ClipFileDataObject &object) {
    platform::HRESULT hr = platform::S_OK;
    {
        base::MutexLock lock(clipboard_process_mutex());
        // Raised just for the duration of our own clipboard call and lowered before the
        // process-wide mutex is released, so the flag never stays set after this block.
        ClipboardWindow::setting_clipboard_flag().store(true);
        hr = platform::oleIsCurrentClipboard(desktop(), object.ole_object()) == platform::S_OK
                 ? platform::oleSetClipboard(desktop(), nullptr)
                 : platform::S_OK;
        ClipboardWindow::setting_clipboard_flag().store(false);
    }
    // Its files end with it, also where the clipboard no longer holds it but
    // another program (a clipboard manager) lists them; only this engine's
    // object: another engine's files, on the same desktop, stay.
    desktop().endPeerFiles(object.ole_object());
    return hr;
}

// Removes the data object of a failed descriptor request, provided it is still the current one.
// The withdrawal runs without live_ids_mutex_, on a shared reference taken beforehand. If it
// fails, data_obj_ stays set, so the engine still knows the object that is on the clipboard.
void Clipboard::clear_broken_object(uint32_t task_id) {
    std::shared_ptr<ClipFileDataObject> object;
    {
        base::MutexLock lock(live_ids_mutex_);
        if (!data_obj_ || data_obj_->id() != task_id) {
            return;
        }
        object = data_obj_;
    }
    LOG_WARN(LogModule::Clipboard) << "Clearing broken clipboard file object, task_id:" << task_id;
    const platform::HRESULT hr = withdraw_data_object(*object);
    if (hr != platform::S_OK) {
        LOG_ERROR(LogModule::Clipboard) << "OleSetClipboard(nullptr) failed while clearing broken object, hr=" << hr;
        return;
    }
    // Declared ahead of the lock so that it is destroyed after the lock is released: dropping the
    // last reference runs the object's destructor, which should not happen under live_ids_mutex_.
    std::shared_ptr<ClipFileDataObject> cleared;
    base::MutexLock lock(live_ids_mutex_);
    // A newer offer may have replaced the object while the lock was not held during the
    // withdrawal. Then the newer one stays.
    if (data_obj_ == object) {
        cleared = std::move(data_obj_);
    }
}

// First half of the peer's answer: it announces how many segments will follow. On success the
// requester is not woken here, as the descriptors are still to come through
// handle_desc_segment_request. A count of 0 is a failure, because a list without files gives
// nothing to paste.
void Clipboard::handle_file_desc_list_response(int32_t request_id,
                                               const zq_pb::ClipboardFileDescriptorListResponse &response) {
    LOG_INFO(LogModule::Clipboard) << "req_id:" << request_id << ", task_id:" << response.task_id()
                                   << ", segment_count:" << response.segment_count();
    auto info = get_file_desc_request_info(response.task_id());
    if (!info) {
        return;
    }
    bool failed = false;
    {
        base::MutexLock lock(info->guard);
        if (response.err() != zq_pb::CB_SUCCEEDED) {
            LOG_ERROR(LogModule::Clipboard) << "Failed to get desc list data";
            failed = true;
        } else if (response.segment_count() == 0) {
            failed = true;
        } else if (response.segment_count() > kMaxListDescriptors) {
            // A segment carries at least one descriptor, so a valid list never has more segments
            // than the number of descriptors allowed. A larger count is refused before anything is
            // collected.
            LOG_ERROR(LogModule::Clipboard) << "Refused segment count:" << response.segment_count();
            failed = true;
        } else {
            info->remaining_segments = response.segment_count();
            info->descriptors.clear();
        }
        if (failed) {
            info->result = kErrorInternal;
        }
    }
    // Cleaning up comes first and waking the requester last, so by the time its call returns, the
    // rendered data has been freed and the broken object has been dealt with.
    if (failed) {
        free_rendered_data();
        clear_broken_object(response.task_id());
        info->fire_event();
    }
}

// Second half of the peer's answer: appends one segment to the waiting record and, with the last
// one, encodes the whole list and wakes the requester. Segments are appended as they arrive and
// segment_id is not used for ordering, so the order of arrival has to be the order of the owner's
// list.
void Clipboard::handle_desc_segment_request(int32_t request_id, const zq_pb::ClipboardFileDescriptorSegment &segment) {
    zq_pb::ClipboardResponse response;
    auto *confirm = response.mutable_desc_segment_confirm();
    confirm->set_task_id(segment.task_id());
    confirm->set_segment_id(segment.segment_id());
    confirm->set_err(zq_pb::CB_SUCCEEDED);
    // Confirmed before the segment is examined: the confirm says that the segment arrived, not
    // that it was accepted. A segment for a task nobody waits for is confirmed too.
    send_response(request_id, response);
    LOG_DEBUG(LogModule::Clipboard) << "task_id:" << segment.task_id() << ", segment_id:" << segment.segment_id()
                                    << ", segment_size:" << segment.file_descs_size();
    auto info = get_file_desc_request_info(segment.task_id());
    if (!info) {
        return;
    }
    std::vector<zq_pb::ClipboardFileDescriptor> complete;
    {
        base::MutexLock lock(info->guard);
        if (info->remaining_segments == 0) {
            LOG_ERROR(LogModule::Clipboard) << "Invalid segment data";
            info->fire_event();
            return;
        }
        const bool too_many = static_cast<uint32_t>(segment.file_descs_size()) > kMaxSegmentDescriptors ||
                              info->descriptors.size() + segment.file_descs_size() > kMaxListDescriptors;
        // A name that does not fit a descriptor fails the whole list: dropping
        // it would shift the indexes the owner serves.
        const bool too_long = std::any_of(segment.file_descs().begin(), segment.file_descs().end(),
                                          [](const zq_pb::ClipboardFileDescriptor &d) {
                                              // Counted in UTF-16 units after conversion, since
                                              // the descriptor's fixed name field holds those and
                                              // needs one for the terminator. A name of 259 units
                                              // passes and one of 260 is refused.
                                              return towstring(d.file_name()).size() >= platform::kMaxPath;
                                          });
        if (too_many || too_long) {
            LOG_ERROR(LogModule::Clipboard) << "Refused descriptor segment, task_id:" << segment.task_id()
                                            << (too_long ? ", name of 260 units or more" : ", too many descriptors");
            // Back to 0 so that the remaining segments of the refused list are not collected any
            // more.
            info->remaining_segments = 0;
            info->descriptors.clear();
            info->result = kErrorInternal;
            info->fire_event();
            return;
        }
        info->descriptors.insert(info->descriptors.end(), segment.file_descs().begin(), segment.file_descs().end());
        if (--info->remaining_segments != 0) {
            return;
        }
        // Copied so that the encoding below runs without request_mutex_, which every waiting range
        // needs too. It also means request_mutex_ and rendered_mutex_ are not held together here.
        complete = info->descriptors;
        info->result = 0;
    }
    get_paste_type_string(complete, segment.task_id());
    {
        base::MutexLock lock(rendered_mutex_);
        rendered_data_ = copy_file_desc_to_global_memory(complete);
    }
    // Set only after rendered_data_ has been stored: the requester may go for the rendered bytes
    // as soon as it wakes.
    info->fire_event();
}

// ---- Requester: file contents ----

std::shared_ptr<Clipboard::FileDataRequestInfo> Clipboard::get_file_data_request_info(int32_t request_id,
                                                                                      uint32_t task_id) {
    base::MutexLock lock(request_mutex_);
    auto it = file_data_requests_.find(request_id);
    if (it == file_data_requests_.end() || it->second->task_id != task_id) {
        // A late answer of a range given up, or one the peer made up: handed to
        // the range waiting now, it would put its bytes at the wrong place.
        LOG_ERROR(LogModule::Clipboard) << "Invalid task_id, answer dropped, req_id:" << request_id
                                        << ", task_id:" << task_id;
        return nullptr;
    }
    return it->second;
}

// Variant for a caller with a buffer of its own, which must hold at least requested_len bytes. The
// string variant cuts the answer to that length, so the copy cannot run past it. On failure
// neither the buffer nor bytes_read is written, so a caller must look at the result first.
platform::HRESULT Clipboard::send_request_filecontents(uint32_t task_id, uint32_t list_index, uint32_t flags,
                                                       uint32_t pos_high, uint32_t pos_low, uint32_t requested_len,
                                                       void *buffer, uint32_t *bytes_read) {
    std::string data;
    const platform::HRESULT result =
        send_request_filecontents(task_id, list_index, flags, pos_high, pos_low, requested_len, data);
    if (buffer && !data.empty()) {
        std::memcpy(buffer, data.data(), data.size());
    }
    if (bytes_read && !platform::failed(result)) {
        *bytes_read = static_cast<uint32_t>(data.size());
    }
    return result;
}

// Fetches one range, or the size when flags is 1, and blocks until the answer, a timeout, a stop
// or the release of the data object. S_OK comes with data, S_FALSE means that the peer succeeded
// with no bytes, as at the end of the file, and a failure leaves data empty.
platform::HRESULT Clipboard::send_request_filecontents(uint32_t task_id, uint32_t list_index, uint32_t flags,
                                                       uint32_t pos_high, uint32_t pos_low, uint32_t requested_len,
                                                       std::string &data) {
    data.clear();
    if (!is_data_obj_active(task_id)) {
        LOG_INFO(LogModule::Clipboard) << "Ignoring stale filecontents request from inactive data object"
                                       << ", task_id=" << task_id;
        return platform::E_FAIL;
    }
    // Entered before the request is registered and sent, so a stop that comes at any later point
    // ends the wait instead of leaving this thread until the timeout.
    const std::unique_ptr<RunWait> wait = enter_wait();
    if (!wait) {
        LOG_ERROR(LogModule::Clipboard) << "no file contents while stopped, task_id:" << task_id;
        return platform::E_FAIL;
    }
    // Position 0 is taken as the beginning of a file. Requests at later positions skip the report,
    // so a long file read in many ranges is not reported for each of them.
    if (pos_high == 0 && pos_low == 0) {
        report_paste_files(task_id);
    }
    // Every range waits under the id of its own request, so ranges of several
    // files and readers are in flight side by side and each answer finds its
    // range whatever the order the peer answers in.
    const int64_t request_id = next_request_id();
    // The response handler receives a 32-bit id, so the map is keyed by the low 32 bits of the
    // 64-bit one. Request 4294967301 (2^32 + 5) is filed under 5. Going through uint32_t keeps
    // exactly those bits.
    const auto key = static_cast<int32_t>(static_cast<uint32_t>(request_id));
    auto info = std::make_shared<FileDataRequestInfo>(request_mutex_, task_id);
    info->event = platform::createManualResetEvent();
    if (!info->event) {
        LOG_ERROR(LogModule::Clipboard) << "Failed to create request info";
        return static_cast<platform::HRESULT>(kErrorInternal);
    }
    {
        base::MutexLock lock(request_mutex_);
        // Has to be in the map before the request leaves, as the answer may arrive on another
        // thread before send_request returns.
        file_data_requests_[key] = info;
    }
    const uint64_t position = (static_cast<uint64_t>(pos_high) << 32) | pos_low;
    zq_pb::ClipboardRequest request;
    auto *ask = request.mutable_file_contents_request();
    ask->set_task_id(task_id);
    ask->set_list_index(list_index);
    ask->set_flags(flags);
    ask->set_pos_offset(position);
    ask->set_requested_len(requested_len);
    if (!send_request(request, request_id)) {
        LOG_ERROR(LogModule::Clipboard) << "Failed to send file contents request, task_id:" << task_id
                                        << ", index:" << list_index << ", flag:" << flags << ", pos_high:" << pos_high
                                        << ", pos_low:" << pos_low << ", nreq:" << requested_len;
    } else {
        // The wait's result is not needed: after a timeout or a stop, err still has its starting
        // value, and the check below takes that as a failure.
        wait_for_event(*wait, *info->event, peer_timeout_ms());
    }
    platform::HRESULT result = platform::E_FAIL;
    zq_pb::ClipboardError err;
    {
        base::MutexLock lock(request_mutex_);
        info->guard.assertHeld(); // the same lock
        err = info->err;
        data = std::move(info->data);
        // Taking the answer and erasing the record happen under one lock. An answer that comes
        // later finds no entry; one whose handler already holds the record writes into an object
        // nobody reads again.
        file_data_requests_.erase(key);
    }
    if (err == zq_pb::CB_SUCCEEDED) {
        const size_t answered = data.size();
        // More than asked for would overrun the reader's buffer.
        data.resize(std::min<size_t>(answered, requested_len));
        LOG_DEBUG(LogModule::Clipboard) << "send_request_filecontents done, task_id:" << task_id
                                        << ", index:" << list_index << ", flag:" << flags << ", pos_high:" << pos_high
                                        << ", pos_low:" << pos_low << ", nreq:" << requested_len
                                        << ", read:" << answered;
        // S_FALSE keeps a successful read without bytes apart from a failed one, so a reader can
        // end a file without treating it as an error.
        result = data.empty() ? platform::S_FALSE : platform::S_OK;
    } else {
        data.clear();
        LOG_ERROR(LogModule::Clipboard) << "File contents response failed, task_id:" << task_id
                                        << ", index:" << list_index << ", flag:" << flags
                                        << ", err:" << static_cast<int>(err);
    }
    return result;
}

// Hands the peer's answer to the range waiting under the same request id. The response is not
// const so that the data can be moved into the record; a range may be large and is not copied
// here.
void Clipboard::handle_file_contents_response(int32_t request_id, zq_pb::ClipboardFileContentsResponse &response) {
    auto info = get_file_data_request_info(request_id, response.task_id());
    if (!info) {
        return;
    }
    bool empty = false;
    {
        base::MutexLock lock(info->guard);
        if (info->answered) {
            // The same id twice: the first answer stands.
            LOG_ERROR(LogModule::Clipboard)
                << "Invalid task_id, answer dropped, req_id:" << request_id << ", task_id:" << response.task_id();
            return;
        }
        info->answered = true;
        info->err = response.err();
        info->data = std::move(*response.mutable_data());
        empty = info->data.empty();
    }
    // An empty answer is logged but still delivered. With CB_SUCCEEDED the reader gets S_FALSE,
    // which is how a read at the end of the file finishes.
    if (empty) {
        LOG_ERROR(LogModule::Clipboard) << "Failed to get file data";
    }
    if (!info->fire_event()) {
        LOG_ERROR(LogModule::Clipboard) << "Failed to set event, error: " << platform::getLastError();
    }
}

// Ends the waits for one data object when it goes away, instead of letting each run to its
// timeout. Ranges of other tasks are untouched. The records stay in the map, since each waiting
// thread erases its own on waking.
void Clipboard::fail_waiting_ranges(uint32_t task_id) {
    std::vector<std::shared_ptr<FileDataRequestInfo>> waiting;
    {
        base::MutexLock lock(request_mutex_);
        for (auto &entry : file_data_requests_) {
            entry.second->guard.assertHeld(); // the same lock
            if (entry.second->task_id == task_id && !entry.second->answered) {
                // Unanswered, so the read fails; a late answer is dropped.
                entry.second->answered = true;
                waiting.push_back(entry.second);
            }
        }
    }
    if (waiting.empty()) {
        return;
    }
    LOG_INFO(LogModule::Clipboard) << "data object released, " << waiting.size()
                                   << " ranges waiting on the peer fail, task_id:" << task_id;
    // Fired after the lock is released, because a woken thread needs request_mutex_ at once to
    // collect its result. The shared pointers keep the records alive until then.
    for (const auto &info : waiting) {
        info->fire_event();
    }
}

// Tells the owner that the files of this task are no longer wanted. The local id is not dropped
// here but when the owner's answer reaches handle_file_cancel_response. True means only that the
// request was sent.
bool Clipboard::send_file_cancel_request(uint32_t task_id) {
    LOG_INFO(LogModule::Clipboard) << "send_file_cancel_request: task_id=" << task_id;
    zq_pb::ClipboardRequest request;
    request.mutable_cancel_request()->set_task_id(task_id);
    if (!send_request(request)) {
        LOG_ERROR(LogModule::Clipboard) << "Failed to send request";
        return false;
    }
    return true;
}

void Clipboard::handle_file_cancel_response(int32_t request_id, const zq_pb::ClipboardFileCancelResponse &response) {
    LOG_INFO(LogModule::Clipboard) << "req_id:" << request_id << ", task_id:" << response.task_id()
                                   << ", err:" << static_cast<int>(response.err());
    base::MutexLock lock(live_ids_mutex_);
    live_data_obj_ids_.erase(response.task_id());
}

// ---- Owner: sources ----

Clipboard::TransferEntry *Clipboard::find_transfer_entry(uint32_t task_id) {
    auto it = registry_.find(task_id);
    if (it != registry_.end()) {
        return &it->second;
    }
    for (auto &entry : drag_entries_) {
        if (entry.bound && entry.task_id == task_id) {
            return &entry.source;
        }
    }
    // A task id of 0 marks a current drag that no request has claimed yet, so a request carrying 0
    // must not match it.
    if (current_drag_.active && current_drag_.task_id != 0 && current_drag_.task_id == task_id) {
        return &current_drag_.source;
    }
    return nullptr;
}

void Clipboard::remove_transfer_entry(uint32_t task_id) {
    if (registry_.erase(task_id) != 0) {
        return;
    }
    for (auto it = drag_entries_.begin(); it != drag_entries_.end(); ++it) {
        if (it->bound && it->task_id == task_id) {
            drag_entries_.erase(it);
            return;
        }
    }
    if (current_drag_.active && current_drag_.task_id == task_id) {
        current_drag_ = CurrentDrag{};
    }
}

// Ends every transfer of the run on both sides: the sources this side was serving and the peer's
// files still offered on the local clipboard. State is moved out under the locks and dealt with
// afterwards. May take around half a second when another program keeps the clipboard open.
void Clipboard::stop_transfers() {
    std::list<DragEntry> drags;
    std::unordered_map<uint32_t, TransferEntry> registry;
    CurrentDrag current;
    {
        base::MutexLock lock(file_source_mutex_);
        // Swapping empties the members at once and leaves the old contents to the locals, whose
        // streams are then released without file_source_mutex_. From here on a segment or contents
        // request finds no entry and fails.
        drags.swap(drag_entries_);
        registry.swap(registry_);
        std::swap(current, current_drag_);
    }
    std::shared_ptr<ClipFileDataObject> object;
    {
        base::MutexLock lock(live_ids_mutex_);
        // Leaves data_obj_ null, so a clear_broken_object running at the same time finds nothing
        // to withdraw.
        object = std::move(data_obj_);
        // The run's data objects are dead: one another program still holds
        // (a clipboard manager keeps the peer's list) fails its reads at once
        // and never asks the next session's peer for its old task.
        live_data_obj_ids_.clear();
        current_data_obj_id_ = 0;
    }
    // The peer's files end with the session: left on the clipboard, they
    // would promise a program contents that nobody answers any more.
    if (object) {
        platform::HRESULT hr = withdraw_data_object(*object);
        // Another program may hold the clipboard open a moment.
        for (int attempt = 0; hr != platform::S_OK && attempt < 50; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            hr = withdraw_data_object(*object);
        }
        if (hr != platform::S_OK) {
            LOG_ERROR(LogModule::Clipboard) << "the peer's files stay on the clipboard after the stop, hr=" << hr;
        }
    }
    // Streams and objects are released here, outside every lock.
}

// ---- Owner: descriptor list ----

void Clipboard::handle_file_desc_list_request(int32_t request_id,
                                              const zq_pb::ClipboardFileDescriptorListRequest &request) {
    const uint32_t task_id = request.task_id();
    zq_pb::ClipboardResponse response;
    auto *answer = response.mutable_file_desc_list_response();
    answer->set_task_id(task_id);
    std::shared_ptr<ClipFileDescriptor> drag_list;
    {
        base::MutexLock lock(file_source_mutex_);
        for (auto &entry : drag_entries_) {
            // The requester picks the task id, so a drag does not know its own until a request
            // comes in. The first unbound entry in the list takes the id, and later lookups for
            // contents and cancels find it by that id.
            if (!entry.bound && entry.pending) {
                entry.task_id = task_id;
                entry.bound = true;
                entry.source.descriptors = std::move(entry.pending);
                // Set without a stream, which get_file_descriptor_info takes as ready. Dragged
                // files are therefore read by their paths, without looking for streams on the
                // clipboard, which need not hold the dragged files at all.
                entry.source.stream_ready = true;
                LOG_INFO(LogModule::Clipboard) << "Bound controller drag-drop entry, task_id=" << task_id;
                drag_list = entry.source.descriptors;
                break;
            }
        }
        // Covers a request repeated for the same task: its drag was bound the first time and is
        // answered with the same list again.
        if (!drag_list) {
            for (auto &entry : drag_entries_) {
                if (entry.bound && entry.task_id == task_id) {
                    drag_list = entry.source.descriptors;
                    break;
                }
            }
        }
        if (!drag_list && current_drag_.active) {
            if (current_drag_.task_id == 0) {
                current_drag_.task_id = task_id;
                LOG_INFO(LogModule::Clipboard) << "Bound controlled drag-drop descriptor, task_id=" << task_id;
                drag_list = current_drag_.source.descriptors;
            } else if (current_drag_.task_id == task_id) {
                drag_list = current_drag_.source.descriptors;
            }
        }
    }
    std::shared_ptr<ClipFileDescriptor> list = drag_list;
    bool from_clipboard = false;
    if (drag_list && drag_list->size() > 0) {
        LOG_INFO(LogModule::Clipboard) << "Using drag-drop descriptors, task_id=" << task_id
                                       << ", file count=" << drag_list->size();
    }
    uint32_t sequence = 0;
    if (!list || list->size() == 0) {
        list = ClipFileDescriptor::create(static_cast<int32_t>(task_id));
        from_clipboard = true;
        // Taken before the clipboard is read and compared again afterwards. get_file_stream later
        // fetches streams only if the number is still the same, so file contents cannot come from
        // a different copy than the list. The value 0 means that no streams may be used.
        sequence = desktop().sequenceNumber();
        if (!list->refresh_data(desktop())) {
            list.reset();
        } else if (desktop().sequenceNumber() != sequence) {
            // Changed while it was read: a list of which offer is not known.
            sequence = 0;
        }
    }
    auto sizes = std::make_shared<std::vector<uint32_t>>(list ? segment_sizes(*list) : std::vector<uint32_t>());
    // An empty list counts as a success with 0 segments here, but the requesting side takes 0
    // segments as a failure, so both cases end its wait straight away.
    answer->set_err(list ? zq_pb::CB_SUCCEEDED : zq_pb::CB_FAILED);
    answer->set_segment_count(static_cast<uint32_t>(sizes->size()));
    const bool sent = send_response(request_id, response);
    LOG_INFO(LogModule::Clipboard) << "task_id = " << task_id << ", is_ok:" << (sent ? 1 : 0)
                                   << ", segment_count: " << sizes->size();
    if (!list || sizes->empty() || !is_started()) {
        return;
    }
    // Only a list read from the clipboard needs storing, since drags already sit in their own
    // containers. It has to be in the registry before send_segments runs, which looks the task up
    // again for each segment.
    if (from_clipboard) {
        base::MutexLock lock(file_source_mutex_);
        TransferEntry entry;
        entry.descriptors = list;
        entry.clipboard_sequence = sequence;
        registry_[task_id] = std::move(entry);
    }
    send_segments(SegmentCursor{task_id, 0, 0, std::move(sizes)});
}

// Sends one segment and posts itself for the next after a pause, so other engine work gets its
// turn in between. As the entry is looked up anew each time, a cancel or a stop ends the chain at
// the next step. After the last segment one more round runs, finds nothing left and stops.
void Clipboard::send_segments(SegmentCursor cursor) {
    if (!is_started() || !send_one_segment(cursor)) {
        return;
    }
    post_engine_work([cursor](Clipboard &self) { self.send_segments(cursor); }, block_interval_ms());
}

bool Clipboard::send_one_segment(SegmentCursor &cursor) {
    std::shared_ptr<ClipFileDescriptor> list;
    {
        base::MutexLock lock(file_source_mutex_);
        TransferEntry *entry = find_transfer_entry(cursor.task_id);
        if (!entry) {
            LOG_ERROR(LogModule::Clipboard) << "Failed to send segment, no such task_id:" << cursor.task_id;
            return false;
        }
        // A shared reference, so the list can be walked and sent without the lock even if a cancel
        // removes the entry meanwhile.
        list = entry->descriptors;
    }
    if (!list || !cursor.sizes || cursor.segments_sent >= cursor.sizes->size()) {
        return false;
    }
    zq_pb::ClipboardRequest request;
    auto *segment = request.mutable_desc_segment();
    segment->set_task_id(cursor.task_id);
    const uint32_t take = (*cursor.sizes)[cursor.segments_sent];
    // Ids on the wire start at 1, while the index into sizes starts at 0: the size is read first
    // and the counter raised afterwards. With sizes 2 and 1, segment 1 takes entries 0 and 1, and
    // segment 2 takes entry 2.
    segment->set_segment_id(++cursor.segments_sent);
    const size_t visited =
        list->for_each(cursor.start_index, take, [&](const std::u16string &, const platform::FILEDESCRIPTORW &d) {
            *segment->add_file_descs() = to_wire_descriptor(d);
        });
    cursor.start_index += static_cast<uint32_t>(visited);
    if (visited == 0) {
        return false;
    }
    const bool sent = send_request(request);
    LOG_DEBUG(LogModule::Clipboard) << "task_id:" << cursor.task_id << ", segment_id:" << segment->segment_id()
                                    << ", start_index:" << cursor.start_index << ", item count:" << visited
                                    << ", is_ok:" << sent;
    return sent;
}

// ---- Owner: file contents ----

int32_t Clipboard::get_file_descriptor_info(int32_t request_id, const zq_pb::ClipboardFileContentsRequest &request,
                                            TransferEntry &source) {
    {
        base::MutexLock lock(file_source_mutex_);
        TransferEntry *entry = find_transfer_entry(request.task_id());
        if (!entry) {
            LOG_ERROR(LogModule::Clipboard)
                << "No file descriptor for task_id" << request.task_id() << ", list_index:" << request.list_index();
            return platform::E_FAIL;
        }
        source = *entry;
    }
    // Ready without a stream means that streams were ruled out and the path is used. A stream is
    // good only for the one file it was opened for: a stream for index 0 does not serve a request
    // for index 1, which has to fetch its own.
    if (source.stream_ready &&
        (!source.stream || source.stream_id == stream_id_of(request.task_id(), request.list_index()))) {
        return 0;
    }
    LOG_INFO(LogModule::Clipboard) << "request to check stream for task_id:" << request.task_id()
                                   << ", list_index:" << request.list_index();
    post_stream_command(
        CLIP_GET_FILE_STREAM,
        std::make_unique<FileStreamCommand>(CLIP_GET_FILE_STREAM, weak_from_this(), request_id, request, nullptr, 0));
    return 1;
}

void Clipboard::handle_file_contents_request(int32_t request_id, const zq_pb::ClipboardFileContentsRequest &request) {
    TransferEntry source;
    const int32_t rc = get_file_descriptor_info(request_id, request, source);
    if (rc < 0) {
        send_response_filecontents(zq_pb::CB_FAILED, request_id, request.task_id(), {});
        return;
    }
    // No answer is sent here, because the queued command now owns the request. Answering as well
    // would give the requester two responses for one id.
    if (rc == 1) {
        return;
    }
    ClipFileEntry item;
    const bool found = source.descriptors && source.descriptors->get_file_by_index(request.list_index(), item);
    if (!found) {
        // An empty success would read as an empty file and count as copied.
        LOG_ERROR(LogModule::Clipboard) << "Failed to get file descriptor for task_id:" << request.task_id()
                                        << ", list_index:" << request.list_index();
        send_response_filecontents(zq_pb::CB_FAILED, request_id, request.task_id(), {});
        return;
    }
    // A stream takes precedence over the path, for the size as well as for ranges. It is read
    // through a command rather than here, and the command gets its own reference to it.
    if (source.stream) {
        post_stream_command(CLIP_GET_FILE_STREAM_DATA,
                            std::make_unique<FileStreamCommand>(CLIP_GET_FILE_STREAM_DATA, weak_from_this(), request_id,
                                                                request, source.stream,
                                                                platform::descriptorFileSize(item.descriptor)));
        return;
    }
    // Disk reads go to a job so that a slow disk does not hold up the handling of other requests.
    if (request.flags() == 2 && !item.path.empty()) {
        read_file_range_later(request_id, request, item.path);
        return;
    }
    std::string buffer;
    if (request.flags() == 1) {
        const uint32_t low = item.descriptor.nFileSizeLow;
        const uint32_t high = item.descriptor.nFileSizeHigh;
        // The size goes out as 8 bytes, low half first. On a little-endian machine this is the
        // same layout as the 64-bit size copied in get_file_stream_data: 0x100000002 becomes 02 00
        // 00 00 01 00 00 00.
        buffer.resize(8);
        std::memcpy(buffer.data(), &low, 4);
        std::memcpy(buffer.data() + 4, &high, 4);
    }
    send_response_filecontents(zq_pb::CB_SUCCEEDED, request_id, request.task_id(), std::move(buffer));
}

// Queues the read in this run's job group. Request and path are held by value, since the caller's
// objects are gone when the job runs. Whether the job runs, is cancelled or cannot be posted, an
// answer goes out, so the requester does not have to wait for its timeout.
void Clipboard::read_file_range_later(int32_t request_id, const zq_pb::ClipboardFileContentsRequest &request,
                                      std::u16string path) {
    std::shared_ptr<MultiTask::JobGroup> reads;
    {
        base::MutexLock lock(file_reads_mutex_);
        // Copied under the lock so that the group stays alive while posting even if the member is
        // replaced meanwhile. A null group counts as refused.
        reads = file_reads_;
    }
    // The job is this run's: stop waits for it before the engine can go.
    const bool posted =
        reads && reads->post([this, request_id, request, path = std::move(path)](const MultiTask::CancelToken &cancel) {
            if (cancel.cancelled()) {
                send_response_filecontents(zq_pb::CB_FAILED, request_id, request.task_id(), {});
                return;
            }
            read_file_range(request_id, request, path);
        });
    if (!posted) {
        LOG_ERROR(LogModule::Clipboard) << "file contents refused while stopping, task_id:" << request.task_id();
        send_response_filecontents(zq_pb::CB_FAILED, request_id, request.task_id(), {});
    }
}

void Clipboard::read_file_range(int32_t request_id, const zq_pb::ClipboardFileContentsRequest &request,
                                const std::u16string &path) {
    // Whatever the peer asks, no more than one range is read or allocated.
    const uint32_t wanted = std::min(request.requested_len(), kMaxRangeBytes);
    std::string buffer(std::max<uint32_t>(wanted, 1), '\0');
    uint32_t count = 0;
    bool ok = true;
    if (!do_get_file_contents(path, buffer.data(), request.pos_offset(), wanted, count)) {
        LOG_ERROR(LogModule::Clipboard) << "get file contents failed.";
        count = 0;
        ok = false;
    }
    // Cuts the buffer to the bytes actually read. A range that reaches past the end of the file
    // comes back short, and one wholly past it comes back empty with success.
    buffer.resize(count);
    send_response_filecontents(ok ? zq_pb::CB_SUCCEEDED : zq_pb::CB_FAILED, request_id, request.task_id(),
                               std::move(buffer));
}

// Reads up to requested_len bytes at position into buffer, which must have room for them. True
// with a count below requested_len means the file ended: 50 bytes asked at position 90 of a
// 100-byte file give 10. On failure count is left as it was.
bool Clipboard::do_get_file_contents(const std::u16string &path, char *buffer, uint64_t position,
                                     uint32_t requested_len, uint32_t &count) {
    if (path.empty() || !buffer) {
        LOG_ERROR(LogModule::Clipboard) << "Invalid Arguments.";
        return false;
    }
    const std::filesystem::path local = platform::localPath(path);
    const std::filesystem::path parent = getCanonicalPath(local.parent_path());
    std::filesystem::path joined;
    if (parent.empty() || !safeJoinPath(parent, local.filename(), joined)) {
        WLOG_WARN(LogModule::Clipboard)
            << u"[SEC_AUDIT][clipboard] suspicious clipboard file access detected, file_name=" << path;
    }
    // Only a regular file is read: what was offered may have been replaced by
    // a FIFO, which would hold this thread until a writer came.
    const int fd = platform::openRegularFile(local);
    if (fd < 0) {
        WLOG_ERROR(LogModule::Clipboard) << u"Failed to create file:" << path << u", error: "
                                         << platform::win32ErrorFromErrno(errno);
        return false;
    }
    // off_t is signed, so a position above INT64_MAX would turn negative in the cast below.
    if (position > static_cast<uint64_t>(INT64_MAX)) {
        ::close(fd);
        return false;
    }
    // pread takes any 64-bit position; past the end it reads nothing.
    uint32_t done = 0;
    // One pread may return less than asked without being at the end, so reading goes on until the
    // range is full or a read returns 0. An interrupted call is repeated from the same place, as
    // done has not moved.
    while (done < requested_len) {
        const ssize_t n = ::pread(fd, buffer + done, requested_len - done, static_cast<off_t>(position + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            WLOG_ERROR(LogModule::Clipboard)
                << u"Failed to read file:" << path << u", error: " << platform::win32ErrorFromErrno(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<uint32_t>(n);
    }
    ::close(fd);
    count = done;
    return true;
}

// Looks for the stream of one file on the clipboard the list came from. Whatever happens, it ends
// by posting set_file_stream, with a null stream if none was found, so the request is always taken
// further and can fall back to the file's path.
void Clipboard::get_file_stream(int32_t request_id, const zq_pb::ClipboardFileContentsRequest &request) {
    platform::ComPtr<platform::IStream> stream;
    platform::ComPtr<platform::IDataObject> object;
    uint32_t sequence = 0;
    {
        base::MutexLock lock(file_source_mutex_);
        if (const TransferEntry *entry = find_transfer_entry(request.task_id())) {
            sequence = entry->clipboard_sequence;
        }
    }
    // S_FALSE is used here as a marker for not looking at the clipboard at all. It covers a list
    // without a usable sequence number as well as a clipboard that has changed since.
    const platform::HRESULT hr = sequence != 0 && sequence == desktop().sequenceNumber()
                                     ? platform::oleGetClipboard(desktop(), object.put())
                                     : platform::S_FALSE;
    if (hr == platform::S_FALSE) {
        // Another offer holds the clipboard now (the peer's own files
        // pasted back, say): its streams are another copy's, and the
        // list's files are read by their paths.
        LOG_INFO(LogModule::Clipboard) << "the clipboard changed since the list of task_id:" << request.task_id()
                                       << " was taken; its files are read by their paths";
    } else if (hr != platform::S_OK || !object) {
        LOG_ERROR(LogModule::Clipboard) << "OleGetClipboard failed. err:" << hr;
    } else {
        const uint32_t contents = desktop().registerFormat(platform::kFileContents);
        platform::ComPtr<platform::IEnumFORMATETC> formats;
        if (object->EnumFormatEtc(platform::DATADIR_GET, formats.put()) == platform::S_OK && formats) {
            platform::FORMATETC format;
            uint32_t fetched = 0;
            // Walks the formats one by one until FileContents turns up, and asks for the stream
            // just once. The index in the asked format picks the file, so it must match the order
            // of the descriptor list.
            while (formats->Next(1, &format, &fetched) == platform::S_OK && fetched == 1) {
                if (format.cfFormat != contents) {
                    continue;
                }
                platform::FORMATETC asked{contents, std::nullopt, platform::DVASPECT_CONTENT,
                                          static_cast<int32_t>(request.list_index()), platform::TYMED_ISTREAM};
                platform::STGMEDIUM medium;
                if (object->GetData(&asked, &medium) == platform::S_OK && medium.pstm) {
                    // Takes over the medium's reference and leaves null behind, so that releasing
                    // the medium below does not also release the stream that is kept.
                    stream = platform::ComPtr<platform::IStream>::adopt(std::exchange(medium.pstm, nullptr));
                }
                platform::releaseStgMedium(&medium);
                break;
            }
        }
    }
    // Handed back as engine work because set_file_stream handles the request again, which must
    // happen under work_mutex_; engine work runs with that lock held.
    post_engine_work(
        [stream, request_id, request](Clipboard &self) {
            self.work_mutex_.assertHeld(); // engine work runs under it
            self.set_file_stream(stream, request_id, request);
        },
        0);
}

// Stores the outcome of the search and handles the waiting request once more. If the task was
// cancelled meanwhile, there is no entry to store into, and the second pass answers with a
// failure.
void Clipboard::set_file_stream(platform::ComPtr<platform::IStream> stream, int32_t request_id,
                                const zq_pb::ClipboardFileContentsRequest &request) {
    // Outlives the lock's scope, so the stream being replaced is released without
    // file_source_mutex_ held; the release may run code of the program that supplied it.
    platform::ComPtr<platform::IStream> previous;
    const uint64_t id = stream_id_of(request.task_id(), request.list_index());
    {
        base::MutexLock lock(file_source_mutex_);
        if (TransferEntry *entry = find_transfer_entry(request.task_id())) {
            previous = std::move(entry->stream);
            entry->stream_id = id;
            // Set even when the stream is null: it records that the search has been made.
            // Otherwise the second pass would ask for a stream again, and the request would go
            // round without end.
            entry->stream_ready = true;
            entry->stream = stream;
        }
    }
    LOG_INFO(LogModule::Clipboard) << "stream_id:" << id << ", task_id = " << request.task_id()
                                   << ", list_index:" << request.list_index();
    handle_file_contents_request(request_id, request);
}

// Serves a request from a stream: flags 1 asks for the size, flags 2 for a range. The answer goes
// out first, and the cached stream is then dropped if this was the last range or something failed.
void Clipboard::get_file_stream_data(int32_t request_id, const zq_pb::ClipboardFileContentsRequest &request,
                                     platform::ComPtr<platform::IStream> stream, uint64_t file_size) {
    const uint32_t wanted = std::min(request.requested_len(), kMaxRangeBytes);
    // At least 8 bytes, because the size is written as a 64-bit value however little the peer
    // asked for.
    std::string buffer(std::max<uint32_t>(wanted, 8), '\0');
    uint32_t count = 0;
    platform::HRESULT result = 0;
    if (!stream) {
        LOG_ERROR(LogModule::Clipboard) << "pStreamStc is null.";
        result = platform::E_FAIL;
    } else if (request.flags() == 1) {
        platform::STATSTG stat;
        const platform::HRESULT hr = stream->Stat(&stat, platform::STATFLAG_NONAME);
        if (hr == platform::S_OK) {
            std::memcpy(buffer.data(), &stat.cbSize, 8);
            count = 8;
        } else {
            // Without a size the file would read as empty and count as copied.
            LOG_ERROR(LogModule::Clipboard) << "Failed to Stat. err:" << hr;
            result = platform::E_FAIL;
        }
    } else if (request.flags() == 2) {
        // Positioned anew for every range, since the stream is shared by all requests for the file
        // and the peer may ask for ranges in any order.
        platform::HRESULT hr =
            stream->Seek(static_cast<int64_t>(request.pos_offset()), platform::STREAM_SEEK_SET, nullptr);
        if (platform::failed(hr)) {
            LOG_ERROR(LogModule::Clipboard) << "Failed to Seek. err:" << hr;
            result = platform::E_FAIL;
        } else {
            hr = stream->Read(buffer.data(), wanted, &count);
            if (platform::failed(hr)) {
                LOG_ERROR(LogModule::Clipboard) << "Failed to Read. err:" << hr;
                count = 0;
                result = platform::E_FAIL;
            }
        }
    }
    buffer.resize(count);
    send_response_filecontents(result == 0 ? zq_pb::CB_SUCCEEDED : zq_pb::CB_FAILED, request_id, request.task_id(),
                               std::move(buffer));
    LOG_DEBUG(LogModule::Clipboard) << "ret:" << result << ", uSize:" << count
                                    << ", requested_len:" << request.requested_len()
                                    << ", pos_offset:" << request.pos_offset()
                                    << ", end_pos:" << request.pos_offset() + request.requested_len()
                                    << ", file_size:" << file_size;
    // A failure, a short read or a range touching the end means the stream is probably finished
    // with. For a 100-byte file, 64 bytes at 0 keep it, while 64 bytes at 64 return 36 and drop
    // it. Dropping early costs only a new fetch.
    if (result != 0 || count < wanted || request.pos_offset() + wanted >= file_size) {
        platform::ComPtr<platform::IStream> dropped;
        base::MutexLock lock(file_source_mutex_);
        if (TransferEntry *entry = find_transfer_entry(request.task_id())) {
            // Cleared together with the stream. Left set, the null stream would read as ruled out,
            // and the next request would go to the path, which a file offered only as a stream may
            // not have.
            entry->stream_ready = false;
            dropped = std::move(entry->stream);
        }
    }
}

// Common way out for every contents answer, with the request id the peer uses to find its waiting
// range. If sending fails, that is only logged; the requesting side then ends its wait by timeout.
void Clipboard::send_response_filecontents(zq_pb::ClipboardError err, int32_t request_id, uint32_t task_id,
                                           std::string data) {
    zq_pb::ClipboardResponse response;
    auto *answer = response.mutable_file_contents_response();
    answer->set_task_id(task_id);
    answer->set_data(std::move(data));
    answer->set_err(err);
    if (!send_response(request_id, std::move(response))) {
        LOG_ERROR(LogModule::Clipboard) << "failed to send response, req_id:" << request_id << ", streamId:" << task_id;
    }
}

// The peer no longer wants the task's files. Removing the entry stops further segments and makes
// later contents requests fail, while a read already queued still sends its answer. An unknown
// task is confirmed as well, so a repeated cancel does no harm.
void Clipboard::handle_file_cancel_request(int32_t request_id, const zq_pb::ClipboardFileCancelRequest &request) {
    {
        base::MutexLock lock(file_source_mutex_);
        remove_transfer_entry(request.task_id());
    }
    LOG_INFO(LogModule::Clipboard) << "task_id = " << request.task_id();
    zq_pb::ClipboardResponse response;
    response.mutable_cancel_response()->set_task_id(request.task_id());
    response.mutable_cancel_response()->set_err(zq_pb::CB_SUCCEEDED);
    send_response(request_id, response);
}
